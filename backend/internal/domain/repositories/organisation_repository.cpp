/*
 * Keeps organisations in their table and can load one together with its apps. Each method builds a
 * Table on the shared database and leaves mapping and time stamps to the record helpers. Results
 * carry errors to the caller, and a failed full save is also printed with its call stack.
 */
#include "internal/domain/repositories/organisation_repository.hpp"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "internal/domain/repositories/records.hpp"

namespace zub::repositories {

namespace {

// Gives one line per frame, innermost first, and cuts off stacks deeper than 64 frames.
std::string current_stack() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string stack;
  for (int i = 0; i < count; ++i) {
    // backtrace_symbols returns null when it cannot allocate, and each frame then becomes "?", so
    // the depth of the stack still shows.
    stack += symbols != nullptr ? symbols[i] : "?";
    stack += "\n";
  }
  // The strings live in the same allocation as the array, so this one call releases them all;
  // freeing null does nothing.
  std::free(symbols);
  return stack;
}

}  // namespace

database::Result<void> OrganisationRepository::Create(models::Organisation& record) {
  detail::Table table(*db, "organisations");
  return detail::create_record(table, record);
}

database::Result<std::optional<models::Organisation>> OrganisationRepository::GetByID(const models::Uuid& id) {
  detail::Table table(*db, "organisations");
  return detail::first_record<models::Organisation>(table, "id", detail::uuid_value(id));
}

database::Result<void> OrganisationRepository::Update(models::Organisation& record) {
  detail::Table table(*db, "organisations");
  auto result = detail::save_record(table, record);
  if (!result) {
    // The stack is taken after save_record has returned, so it shows who called Update, not where
    // inside the save the error arose.
    const std::string stack = current_stack();
    std::printf("Error updating organisation: %s\nStack trace:\n%s\n", result.error().message.c_str(), stack.c_str());
    std::fflush(stdout);
  }
  return result;
}

database::Result<void> OrganisationRepository::Delete(const models::Uuid& id) {
  detail::Table table(*db, "organisations");
  return table.soft_delete(id);
}

database::Result<std::vector<models::Organisation>> OrganisationRepository::List() {
  detail::Table table(*db, "organisations");
  return detail::list_records<models::Organisation>(table, {}, detail::Order::newest_first);
}

database::Result<std::optional<models::Organisation>> OrganisationRepository::GetWithApps(const models::Uuid& id) {
  auto organisation = GetByID(id);
  // The first test must come before the second, as an error holds no optional to look into. Both
  // an error and a missing organisation go back unchanged, without a query for apps.
  if (!organisation || !*organisation) return organisation;
  detail::Table apps(*db, "apps");
  auto listed = detail::list_records<models::App>(apps, {{"organisation_id", detail::uuid_value(id)}},
                                                  detail::Order::database_order);
  // A failed app query fails the whole call, so an empty `Apps` in a returned organisation means
  // it has none.
  if (!listed) return std::unexpected(listed.error());
  (*organisation)->Apps = std::move(*listed);
  return organisation;
}

database::Result<void> OrganisationRepository::UpdateStatus(const models::Uuid& id, std::string_view status) {
  detail::Table table(*db, "organisations");
  return detail::update_columns(table, id, {{"status", detail::text_value(status)}});
}

}  // namespace zub::repositories
