#pragma once

#include <optional>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/domain/models/models.hpp"

namespace zub::interfaces {

// What the login and user services need of the console's administrators.
class UserRepository {
 public:
  virtual ~UserRepository() = default;
  virtual database::Result<void> Create(models::User& user) = 0;
  virtual database::Result<void> Delete(const models::Uuid& id) = 0;
  virtual database::Result<std::optional<models::User>> GetByEmail(std::string_view email) = 0;
  virtual database::Result<std::optional<models::User>> GetByID(const models::Uuid& id) = 0;
  virtual database::Result<std::vector<models::User>> List() = 0;
  virtual database::Result<void> Update(models::User& user) = 0;
  // Number of live administrators, so the last one can be kept from being deleted.
  virtual database::Result<std::int64_t> CountLive() = 0;
};

}  // namespace zub::interfaces
