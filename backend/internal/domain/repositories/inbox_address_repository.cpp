#include "internal/domain/repositories/inbox_address_repository.hpp"

#include "internal/domain/repositories/records.hpp"

namespace zub::repositories {

namespace {

// The live row with `column` = `address` created last; of rows created at the same time, the
// one inserted last. One identity or conversation can have several records (every production
// introduction adds one), and the newest is the one that speaks for it now. The times are
// compared as times: their stored texts carry the local zone's offset of the moment they were
// written.
database::Result<std::optional<models::InboxAddress>> newest(std::string_view column, std::string_view address,
                                                             detail::Table& table) {
  auto rows = detail::list_records<models::InboxAddress>(table, {{column, detail::text_value(address)}},
                                                          detail::Order::database_order);
  if (!rows) return std::unexpected(rows.error());
  std::optional<models::InboxAddress> chosen;
  for (auto& row : *rows) {
    if (!chosen || row.CreatedAt >= chosen->CreatedAt) chosen = std::move(row);
  }
  return chosen;
}

}  // namespace

database::Result<void> InboxAddressRepository::Create(models::InboxAddress& record) {
  detail::Table table(*db, "inbox_addresses");
  return detail::create_record(table, record);
}

database::Result<std::optional<models::InboxAddress>> InboxAddressRepository::GetByID(const models::Uuid& id) {
  detail::Table table(*db, "inbox_addresses");
  return detail::first_record<models::InboxAddress>(table, "id", detail::uuid_value(id));
}

database::Result<void> InboxAddressRepository::Update(models::InboxAddress& record) {
  detail::Table table(*db, "inbox_addresses");
  return detail::save_record(table, record);
}

database::Result<void> InboxAddressRepository::Delete(const models::Uuid& id) {
  detail::Table table(*db, "inbox_addresses");
  return table.soft_delete(id);
}

database::Result<std::optional<models::InboxAddress>> InboxAddressRepository::GetByGroupAddress(
    std::string_view address) {
  detail::Table table(*db, "inbox_addresses");
  return newest("group_address", address, table);
}

database::Result<std::optional<models::InboxAddress>> InboxAddressRepository::GetByDocumentAddress(
    std::string_view address) {
  detail::Table table(*db, "inbox_addresses");
  return newest("document_address", address, table);
}

database::Result<std::optional<models::InboxAddress>> InboxAddressRepository::GetBySandboxDocumentAddress(
    std::string_view address) {
  detail::Table table(*db, "inbox_addresses");
  return newest("sandbox_document_address", address, table);
}

}  // namespace zub::repositories
