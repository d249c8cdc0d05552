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

database::Result<void> SDKRepository::Update(models::SDK& record) {
  detail::Table table(*db, "sdks");
  return detail::save_record(table, record);
}

database::Result<std::optional<models::SDK>> SDKRepository::FailUnfinished(const models::Uuid& id) {
  std::optional<models::SDK> before;
  auto done = db->transaction([&]() -> database::Result<void> {
    auto held = GetByID(id);
    if (!held) return std::unexpected(held.error());
    if (!*held || (*held)->Status == models::status::paired || (*held)->Status == models::status::failed) return {};
    models::SDK sdk = **held;
    sdk.Status = models::status::failed;
    if (auto saved = Update(sdk); !saved) return saved;
    before = std::move(**held);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return before;
}

database::Result<void> SDKRepository::Delete(const models::Uuid& id) {
  detail::Table table(*db, "sdks");
  return table.soft_delete(id);
}

database::Result<std::optional<models::SDK>> SDKRepository::GetByAddress(std::string_view address) {
  detail::Table table(*db, "sdks");
  return detail::first_record<models::SDK>(table, "address", detail::text_value(address));
}

database::Result<std::optional<models::SDK>> SDKRepository::GetBySigningRequestID(std::string_view request_id) {
  detail::Table table(*db, "sdks");
  return detail::first_record<models::SDK>(table, "signing_request_id", detail::text_value(request_id));
}

}  // namespace zub::repositories
