/*
 * Stores SDK records and guards their status while pairing steps, a deadline and renames may run
 * at the same time. Plain reads and writes go through the record helpers. The changes that depend
 * on the current status are single SQL statements with the condition in their WHERE clause, and
 * the count of changed rows tells whether they took effect.
 */
#include "internal/domain/repositories/sdk_repository.hpp"

#include "internal/domain/repositories/records.hpp"

namespace zub::repositories {

database::Result<void> SDKRepository::Create(models::SDK& record) {
  detail::Table table(*db, "sdks");
  return detail::create_record(table, record);
}

database::Result<std::optional<models::SDK>> SDKRepository::GetByID(const models::Uuid& id) {
  detail::Table table(*db, "sdks");
  return detail::first_record<models::SDK>(table, "id", detail::uuid_value(id));
}

database::Result<std::vector<models::SDK>> SDKRepository::ListByApp(const models::Uuid& app_id) {
  detail::Table table(*db, "sdks");
  return detail::list_records<models::SDK>(table, {{"app_id", detail::uuid_value(app_id)}},
                                           detail::Order::newest_first);
}

database::Result<std::vector<models::SDK>> SDKRepository::ListByStatus(std::string_view status) {
  detail::Table table(*db, "sdks");
  return detail::list_records<models::SDK>(table, {{"status", detail::text_value(status)}},
                                           detail::Order::database_order);
}

// Writes every column, status included, without checking the stored status; use UpdateFromStatus
// for a pairing step.
database::Result<void> SDKRepository::Update(models::SDK& record) {
  detail::Table table(*db, "sdks");
  return detail::save_record(table, record);
}

database::Result<bool> SDKRepository::UpdateFromStatus(models::SDK& record, std::string_view from) {
  const models::Time now = models::now();
  // The values must follow the order of the placeholders: six for SET, then the ID and the
  // expected status. As this bypasses Table, the statement excludes deleted rows and sets
  // updated_at itself.
  auto changed = db->execute(
      "UPDATE sdks SET status = ?, address = ?, request_id = ?, signing_request_id = ?, pairing_request_address = ?, "
      "updated_at = ? WHERE id = ? AND deleted_at IS NULL AND status = ?",
      {detail::text_value(record.Status), detail::text_value(record.Address), detail::text_value(record.RequestID),
       detail::text_value(record.SigningRequestID), detail::text_value(record.PairingRequestAddress),
       detail::time_value(now), detail::uuid_value(record.ID), detail::text_value(from)});
  if (!changed) return std::unexpected(changed.error());
  // No row changed because the record is gone, deleted or in another status; this is an answer,
  // not an error, and `record` keeps its old `UpdatedAt`.
  if (*changed == 0) return false;
  record.UpdatedAt = now;
  return true;
}

database::Result<void> SDKRepository::Rename(const models::Uuid& id, std::string_view name) {
  detail::Table table(*db, "sdks");
  return detail::update_columns(table, id, {{"name", detail::text_value(name)}});
}

// Reads first because the UPDATE returns only a count.
database::Result<std::optional<models::SDK>> SDKRepository::FailUnfinished(const models::Uuid& id) {
  auto held = GetByID(id);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::optional<models::SDK>{};
  // One conditional statement, so that a pairing that reaches "paired" meanwhile keeps it.
  auto changed = db->execute(
      "UPDATE sdks SET status = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL AND status NOT IN (?, ?)",
      {detail::text_value(models::status::failed), detail::time_value(models::now()), detail::uuid_value(id),
       detail::text_value(models::status::paired), detail::text_value(models::status::failed)});
  if (!changed) return std::unexpected(changed.error());
  // The record was already paired or failed, or was deleted after the read.
  if (*changed == 0) return std::optional<models::SDK>{};
  // Still holds the status from before the change, so a caller sees what was interrupted, not
  // "failed".
  return held;
}

database::Result<void> SDKRepository::Delete(const models::Uuid& id) {
  detail::Table table(*db, "sdks");
  return table.soft_delete(id);
}

// Does not look at the status, so a failed record can be the answer; GetPairingByAddress skips
// those.
database::Result<std::optional<models::SDK>> SDKRepository::GetByAddress(std::string_view address) {
  detail::Table table(*db, "sdks");
  return detail::first_record<models::SDK>(table, "address", detail::text_value(address));
}

database::Result<std::optional<models::SDK>> SDKRepository::GetPairingByAddress(std::string_view address) {
  detail::Table table(*db, "sdks");
  auto rows = detail::list_records<models::SDK>(table, {{"address", detail::text_value(address)}},
                                                detail::Order::database_order);
  if (!rows) return std::unexpected(rows.error());
  // The times are compared as times: their stored texts carry the local zone's offset of the
  // moment they were written.
  std::optional<models::SDK> chosen;
  // With records created at 10:00, 12:00 and 12:00, the third wins because >= lets a later row
  // replace an equal one. If the third has failed, the second wins. The result is empty when all
  // have failed.
  for (auto& row : *rows) {
    if (row.Status == models::status::failed) continue;
    if (!chosen || row.CreatedAt >= chosen->CreatedAt) chosen = std::move(row);
  }
  return chosen;
}

database::Result<std::optional<models::SDK>> SDKRepository::GetBySigningRequestID(std::string_view request_id) {
  detail::Table table(*db, "sdks");
  return detail::first_record<models::SDK>(table, "signing_request_id", detail::text_value(request_id));
}

}  // namespace zub::repositories
