#pragma once

#include <memory>
#include <optional>

#include "internal/database/database.hpp"
#include "internal/domain/models/models.hpp"

namespace zub::repositories {

class AppConfigRepository {
 public:
  explicit AppConfigRepository(std::shared_ptr<database::Database> db) : db(std::move(db)) {}
  virtual ~AppConfigRepository() = default;

  virtual database::Result<std::optional<models::AppConfig>> GetByAppID(const models::Uuid& app_id);
  // Stamps the current time on each flagged part, creating the application's row when it has
  // none, in one atomic statement (two first calls at once cannot collide on the unique index).
  virtual database::Result<void> CreateOrUpdateConfigTimes(const models::Uuid& app_id, bool android_integrity,
                                                           bool ios_integrity, bool android_push, bool ios_push);

 protected:
  std::shared_ptr<database::Database> db;
};

}  // namespace zub::repositories
