/*
 * Reads and stamps the per-application row that records when integrity and push settings were
 * configured. Writing goes through a single upsert whose update part is assembled from the
 * caller's flags, while the values are always bound as parameters.
 */
#include "internal/domain/repositories/app_config_repository.hpp"

#include "internal/domain/repositories/records.hpp"

namespace zub::repositories {

database::Result<std::optional<models::AppConfig>> AppConfigRepository::GetByAppID(const models::Uuid& app_id) {
  detail::Table table(*db, "app_configs");
  return detail::first_record<models::AppConfig>(table, "app_id", detail::uuid_value(app_id));
}

database::Result<void> AppConfigRepository::CreateOrUpdateConfigTimes(const models::Uuid& app_id,
                                                                      bool android_integrity, bool ios_integrity,
                                                                      bool android_push, bool ios_push) {
  const models::Time now = models::now();
  models::AppConfig fresh;
  fresh.AppID = app_id;
  if (android_integrity) fresh.AndroidIntegrityTime = now;
  if (ios_integrity) fresh.IOSIntegrityTime = now;
  if (android_push) fresh.AndroidPushTime = now;
  if (ios_push) fresh.IOSPushTime = now;
  fresh.CreatedAt = now;
  fresh.UpdatedAt = now;
  // The new ID matters only if the row is inserted; on a conflict the existing row keeps its own.
  // A failure here returns before the database is touched.
  if (auto hooked = models::BeforeCreate(fresh); !hooked) return std::unexpected(detail::hook_failure(hooked.error()));

  // One statement, so a first-time race on the same application cannot insert twice; an
  // existing row takes only the flagged times (and updated_at).
  std::string sql =
      "INSERT INTO `app_configs` (`id`,`app_id`,`android_integrity_time`,`ios_integrity_time`,"
      "`android_push_time`,`ios_push_time`,`created_at`,`updated_at`,`deleted_at`) "
      "VALUES (?,?,?,?,?,?,?,?,NULL) ON CONFLICT(`app_id`) DO ";
  std::string assignments;
  // Each set flag adds one assignment with a trailing comma, which is valid because `updated_at`
  // always follows. "excluded" names the row that the insert proposed, so the bound time is reused
  // without another parameter. Column names are fixed literals, never caller text.
  auto flag = [&](bool set, const char* column) {
    if (!set) return;
    assignments += std::string("`") + column + "` = excluded.`" + column + "`,";
  };
  flag(android_integrity, "android_integrity_time");
  flag(ios_integrity, "ios_integrity_time");
  flag(android_push, "android_push_time");
  flag(ios_push, "ios_push_time");
  if (assignments.empty()) {
    // With no flag set, a missing row is still created, with its four times empty, and an existing
    // one stays untouched, `updated_at` included.
    sql += "NOTHING";
  } else {
    // The condition leaves a soft-deleted row as it is: the statement then changes nothing, yet
    // reports no error.
    sql += "UPDATE SET " + assignments + "`updated_at` = excluded.`updated_at` WHERE `app_configs`.`deleted_at` IS NULL";
  }
  // The values must follow the order of the eight placeholders; `deleted_at` takes none, being a
  // literal NULL.
  auto done = db->execute(sql, {detail::uuid_value(fresh.ID), detail::uuid_value(app_id),
                                detail::optional_time_value(fresh.AndroidIntegrityTime),
                                detail::optional_time_value(fresh.IOSIntegrityTime),
                                detail::optional_time_value(fresh.AndroidPushTime),
                                detail::optional_time_value(fresh.IOSPushTime), detail::time_value(now),
                                detail::time_value(now)});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace zub::repositories
