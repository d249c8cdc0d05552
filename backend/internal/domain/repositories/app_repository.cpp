/*
 * Keeps apps in the `apps` table: each method builds a short-lived Table on the shared database
 * and hands it to the record helpers, which map columns, stamp times and pass errors back.
 */
#include "internal/domain/repositories/app_repository.hpp"

#include "internal/domain/repositories/records.hpp"

namespace zub::repositories {

database::Result<void> AppRepository::Create(models::App& record) {
  detail::Table table(*db, "apps");
  return detail::create_record(table, record);
}

database::Result<std::optional<models::App>> AppRepository::GetByID(const models::Uuid& id) {
  detail::Table table(*db, "apps");
  return detail::first_record<models::App>(table, "id", detail::uuid_value(id));
}

// A nil ID, or an ID that no row has, leads to an insert; a soft-deleted row stays untouched and
// the call still succeeds.
database::Result<void> AppRepository::Update(models::App& record) {
  detail::Table table(*db, "apps");
  return detail::save_record(table, record);
}

database::Result<void> AppRepository::Delete(const models::Uuid& id) {
  detail::Table table(*db, "apps");
  return table.soft_delete(id);
}

database::Result<std::vector<models::App>> AppRepository::ListByOrganisation(const models::Uuid& organisation_id) {
  detail::Table table(*db, "apps");
  return detail::list_records<models::App>(table, {{"organisation_id", detail::uuid_value(organisation_id)}},
                                           detail::Order::newest_first);
}

// Stamps updated_at too, and succeeds even when no row matched.
database::Result<void> AppRepository::UpdateStatus(const models::Uuid& id, std::string_view status) {
  detail::Table table(*db, "apps");
  return detail::update_columns(table, id, {{"status", detail::text_value(status)}});
}

}  // namespace zub::repositories
