/*
 * Stores setup records, found by ID or request ID. Creation writes the whole record, while later
 * changes touch only chosen columns. UpdateStatus and UpdateRequestID write exactly what they are
 * given; Update writes only the fields that are filled in. All three stamp updated_at and succeed
 * even when no row matches.
 */
#include "internal/domain/repositories/setup_repository.hpp"

#include "internal/domain/repositories/records.hpp"

namespace zub::repositories {

database::Result<void> SetupRepository::Create(models::Setup& record) {
  detail::Table table(*db, "setups");
  return detail::create_record(table, record);
}

database::Result<std::optional<models::Setup>> SetupRepository::GetByID(const models::Uuid& id) {
  detail::Table table(*db, "setups");
  return detail::first_record<models::Setup>(table, "id", detail::uuid_value(id));
}

// The error message is written even when empty, so passing an empty one clears an earlier message,
// which Update cannot do.
database::Result<void> SetupRepository::UpdateStatus(const models::Uuid& id, std::string_view status,
                                                     std::string_view error_message) {
  detail::Table table(*db, "setups");
  return detail::update_columns(
      table, id, {{"status", detail::text_value(status)}, {"error_message", detail::text_value(error_message)}});
}

database::Result<void> SetupRepository::UpdateRequestID(const models::Uuid& id, std::string_view request_id) {
  detail::Table table(*db, "setups");
  return detail::update_columns(table, id, {{"request_id", detail::text_value(request_id)}});
}

database::Result<std::optional<models::Setup>> SetupRepository::GetByRequestID(std::string_view request_id) {
  detail::Table table(*db, "setups");
  return detail::first_record<models::Setup>(table, "request_id", detail::text_value(request_id));
}

// Merges the record into its row: empty texts, nil IDs and an unset creation time are left out and
// keep their stored values. A record with just its ID and `Status` set changes two columns, status
// and updated_at. Unlike the other repositories' Update, it never inserts.
database::Result<void> SetupRepository::Update(models::Setup& record) {
  detail::Table table(*db, "setups");
  detail::Fields set;
  auto text = [&](std::string_view column, const std::string& value) {
    if (!value.empty()) set.emplace_back(column, detail::text_value(value));
  };
  auto uuid = [&](std::string_view column, const models::Uuid& value) {
    if (!value.is_nil()) set.emplace_back(column, detail::uuid_value(value));
  };
  uuid("org_id", record.OrgID);
  uuid("app_id", record.AppID);
  text("author_email", record.AuthorEmail);
  text("author_address", record.AuthorAddress);
  text("status", record.Status);
  text("error_message", record.ErrorMessage);
  if (models::is_set(record.CreatedAt)) set.emplace_back("created_at", detail::time_value(record.CreatedAt));
  text("request_id", record.RequestID);
  text("operation", record.Operation);
  text("environment", record.Environment);
  text("document_address", record.DocumentAddress);
  // The caller's record gets the new time before the write, whatever its outcome.
  record.UpdatedAt = models::now();
  // Added without a condition, so the column list is never empty.
  set.emplace_back("updated_at", detail::time_value(record.UpdatedAt));
  auto changed = table.update(set, "id", detail::uuid_value(record.ID));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace zub::repositories
