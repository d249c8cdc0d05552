#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/errors/errors.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/app_config_repository.hpp"

namespace zub::services {

// The operator's admin service refuses any message over 4 MiB, and everything a configuration
// request carries (files and fields) travels in one message. What is sent is kept under this
// bound, which leaves room for the message's own envelope, so that an oversized upload is
// refused here, before any call, rather than by the operator with an error the user cannot act on.
inline constexpr std::size_t kOperatorConfigBytesLimit = 4'000'000;
// The answer's text for a configuration over the bound, naming it.
inline constexpr const char* kOperatorConfigTooLarge =
    "the configuration is too large: the operator accepts at most 4 MB (4,000,000 bytes) of files and fields in "
    "one request";
// Whether values of these sizes, sent together, stay within the operator's bound.
bool FitsOperatorLimit(std::initializer_list<std::size_t> sizes);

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
