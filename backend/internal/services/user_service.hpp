#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/interfaces/user_repository.hpp"
#include "internal/services/errors.hpp"

namespace zub::services {

// The console's administrators.
class UserService {
 public:
  explicit UserService(std::shared_ptr<interfaces::UserRepository> userRepo) : userRepo(std::move(userRepo)) {}

  // ErrDuplicateEmail when the exact address is listed already.
  Result<models::User> AddUser(const auth::Context& context, const std::string& email);
  // ErrNotFound for an unknown id; ErrLastAdministrator for the only one left.
  Result<void> DeleteUser(const auth::Context& context, const models::Uuid& id);
  Result<std::vector<models::User>> ListUsers(const auth::Context& context);

 private:
  std::shared_ptr<interfaces::UserRepository> userRepo;
  // Makes "count, then delete" one step, so two concurrent deletions cannot remove the last
  // two administrators together.
  std::mutex deletion_;
};

}  // namespace zub::services
