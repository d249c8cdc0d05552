#include "internal/domain/repositories/inbox_address_repository.hpp"

#include "internal/domain/repositories/records.hpp"

namespace zub::repositories {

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
  return detail::first_record<models::InboxAddress>(table, "group_address", detail::text_value(address));
}

database::Result<std::optional<models::InboxAddress>> InboxAddressRepository::GetByDocumentAddress(
    std::string_view address) {
  detail::Table table(*db, "inbox_addresses");
  return detail::first_record<models::InboxAddress>(table, "document_address", detail::text_value(address));
}

database::Result<std::optional<models::InboxAddress>> InboxAddressRepository::GetBySandboxDocumentAddress(
    std::string_view address) {
  detail::Table table(*db, "inbox_addresses");
  return detail::first_record<models::InboxAddress>(table, "sandbox_document_address", detail::text_value(address));
}

}  // namespace zub::repositories
