#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/errors/errors.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/app_config_repository.hpp"

namespace zub::services {

// Records, per application, when each part of its mobile configuration was last stored with
// the operator. The contents never reach the console's database; callers store them with the
// operator first and record the time only when that succeeded.
class AppConfigService {
 public:
  explicit AppConfigService(std::shared_ptr<repositories::AppConfigRepository> appConfigRepo)
      : appConfigRepo(std::move(appConfigRepo)) {}

  // The application's record, or none when it has never stored a part.
  std::expected<std::optional<models::AppConfig>, errors::Error> GetAppConfig(const auth::Context& ctx,
                                                                              const models::Uuid& appID);
  std::expected<void, errors::Error> UpdateAndroidIntegrityConfig(const auth::Context& ctx, const models::Uuid& appID);
  std::expected<void, errors::Error> UpdateIOSIntegrityConfig(const auth::Context& ctx, const models::Uuid& appID);
  std::expected<void, errors::Error> UpdateAndroidPushConfig(const auth::Context& ctx, const models::Uuid& appID);
  std::expected<void, errors::Error> UpdateIOSPushConfig(const auth::Context& ctx, const models::Uuid& appID);
  // Stamps every flagged part with one time; with no flag an absent record is created empty.
  std::expected<void, errors::Error> UpdateAppConfig(const auth::Context& ctx, const models::Uuid& appID,
                                                     bool androidIntegrity, bool iosIntegrity, bool androidPush,
                                                     bool iosPush);

 private:
  std::expected<void, errors::Error> updatePart(const models::Uuid& appID, const char* part, bool androidIntegrity,
                                                bool iosIntegrity, bool androidPush, bool iosPush);

  std::shared_ptr<repositories::AppConfigRepository> appConfigRepo;
};

}  // namespace zub::services
