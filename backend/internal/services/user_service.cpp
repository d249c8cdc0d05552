/*
 * Adds, removes and lists administrators, turning repository results into service errors and
 * refusing to remove the last one.
 */
#include "internal/services/user_service.hpp"

namespace zub::services {

Result<models::User> UserService::AddUser(const auth::Context&, const std::string& email) {
  auto existing = userRepo->GetByEmail(email);
  if (!existing) return Fail(existing.error());
  if (*existing) return Fail(ErrDuplicateEmail());
  models::User user;
  user.Email = email;
  if (auto created = userRepo->Create(user); !created) return Fail(created.error());
  return user;
}

Result<void> UserService::DeleteUser(const auth::Context&, const models::Uuid& id) {
  // Held until return, so with two administrators and two simultaneous deletions the second counts
  // one and is refused.
  std::lock_guard lock(deletion_);
  auto user = userRepo->GetByID(id);
  if (!user) return Fail(user.error());
  // Tested before the count, so an unknown id gives ErrNotFound even when one administrator is
  // left.
  if (!*user) return Fail(ErrNotFound());
  auto live = userRepo->CountLive();
  if (!live) return Fail(live.error());
  if (*live <= 1) return Fail(ErrLastAdministrator());
  if (auto deleted = userRepo->Delete(id); !deleted) return Fail(deleted.error());
  return {};
}

Result<std::vector<models::User>> UserService::ListUsers(const auth::Context&) {
  auto users = userRepo->List();
  if (!users) return Fail(users.error());
  return std::move(*users);
}

}  // namespace zub::services
