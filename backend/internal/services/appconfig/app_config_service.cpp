/*
 * Records in the database which parts of an application's mobile configuration were stored, and
 * checks upload sizes against the operator's bound. The single-part updates go through updatePart
 * with one flag set, while UpdateAppConfig passes the caller's flags on; both end in the same
 * repository call. The service keeps no state besides the repository, and repository errors are
 * turned into domain errors that carry the message.
 */
#include "internal/services/appconfig/app_config_service.hpp"

#include <string>

#include "internal/logging/logging.hpp"

namespace zub::services {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Adds the sizes up while keeping the total at or below the limit, so the subtraction cannot wrap
// below zero and the sum cannot overflow, however large a size is. With 3,000,000 already counted,
// another 1,000,000 fits exactly and 1,000,001 is refused. An empty list fits.
bool FitsOperatorLimit(std::initializer_list<std::size_t> sizes) {
  std::size_t total = 0;
  for (const std::size_t size : sizes) {
    if (size > kOperatorConfigBytesLimit - total) return false;
    total += size;
  }
  return true;
}

// There are three outcomes: an error when the lookup failed, an empty optional when the
// application has no record, and the record otherwise. Only the presence of each time is logged,
// not the time itself.
std::expected<std::optional<models::AppConfig>, errors::Error> AppConfigService::GetAppConfig(
    const auth::Context& /*ctx*/, const models::Uuid& appID) {
  const std::string id = appID.to_string();
  auto found = appConfigRepo->GetByAppID(appID);
  if (!found) {
    logging::Print("Error getting app config for app " + id + ": " + found.error().message);
    return std::unexpected(errors::Error(found.error().message));
  }
  if (const auto& config = *found) {
    logging::Print("Found config for app " + id +
                   ": Android Integrity: " + flag(config->AndroidIntegrityTime.has_value()) +
                   ", iOS Integrity: " + flag(config->IOSIntegrityTime.has_value()) + ", Android Push: " +
                   flag(config->AndroidPushTime.has_value()) + ", iOS Push: " + flag(config->IOSPushTime.has_value()));
  } else {
    logging::Print("No config found for app " + id);
  }
  // The record is moved out last, because the log line above still reads it through a reference.
  return std::move(*found);
}

// Shared by the four single-part updates. The text in part only serves the log lines and the
// error; the flags alone decide what is stored, so the two must name the same part.
std::expected<void, errors::Error> AppConfigService::updatePart(const models::Uuid& appID, const char* part,
                                                                bool androidIntegrity, bool iosIntegrity,
                                                                bool androidPush, bool iosPush) {
  const std::string id = appID.to_string();
  logging::Print(std::string("Updating ") + part + " config for app " + id);
  auto done = appConfigRepo->CreateOrUpdateConfigTimes(appID, androidIntegrity, iosIntegrity, androidPush, iosPush);
  if (!done) {
    logging::Print(std::string("Error updating ") + part + " config for app " + id + ": " + done.error().message);
    // The caller sees which part failed, with the repository's message wrapped inside.
    return std::unexpected(
        errors::Error::Wrap(std::string("failed to update ") + part + " config", errors::Error(done.error().message)));
  }
  logging::Print(std::string("Successfully updated ") + part + " config for app " + id);
  return {};
}

std::expected<void, errors::Error> AppConfigService::UpdateAndroidIntegrityConfig(const auth::Context& /*ctx*/,
                                                                                  const models::Uuid& appID) {
  return updatePart(appID, "Android Integrity", true, false, false, false);
}

std::expected<void, errors::Error> AppConfigService::UpdateIOSIntegrityConfig(const auth::Context& /*ctx*/,
                                                                              const models::Uuid& appID) {
  return updatePart(appID, "iOS Integrity", false, true, false, false);
}

std::expected<void, errors::Error> AppConfigService::UpdateAndroidPushConfig(const auth::Context& /*ctx*/,
                                                                             const models::Uuid& appID) {
  return updatePart(appID, "Android Push", false, false, true, false);
}

std::expected<void, errors::Error> AppConfigService::UpdateIOSPushConfig(const auth::Context& /*ctx*/,
                                                                         const models::Uuid& appID) {
  return updatePart(appID, "iOS Push", false, false, false, true);
}

// Passes all flags in one repository call instead of calling updatePart once per part, so the
// parts succeed or fail with a single result.
std::expected<void, errors::Error> AppConfigService::UpdateAppConfig(const auth::Context& /*ctx*/,
                                                                     const models::Uuid& appID, bool androidIntegrity,
                                                                     bool iosIntegrity, bool androidPush,
                                                                     bool iosPush) {
  const std::string id = appID.to_string();
  logging::Print("Updating app config for app " + id + " with values: Android Integrity: " + flag(androidIntegrity) +
                 ", iOS Integrity: " + flag(iosIntegrity) + ", Android Push: " + flag(androidPush) +
                 ", iOS Push: " + flag(iosPush));
  auto done = appConfigRepo->CreateOrUpdateConfigTimes(appID, androidIntegrity, iosIntegrity, androidPush, iosPush);
  if (!done) {
    logging::Print("Error updating app config for app " + id + ": " + done.error().message);
    return std::unexpected(errors::Error::Wrap("failed to update app config", errors::Error(done.error().message)));
  }
  logging::Print("Successfully updated app config for app " + id);
  return {};
}

}  // namespace zub::services
