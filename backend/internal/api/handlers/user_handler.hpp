/*
 * Declares the handler that answers the user routes through a shared user service. Its methods use
 * the service pointer without a check, so it must not be null.
 */
#pragma once

#include <memory>

#include "internal/server/http.hpp"
#include "internal/services/user_service.hpp"

namespace zub::handlers {

// POST/GET /v1/users, DELETE /v1/users/:id.
class UserHandler {
 public:
  explicit UserHandler(std::shared_ptr<services::UserService> userService) : userService(std::move(userService)) {}

  server::Result AddUser(server::Request& request, server::ResponseWriter& writer);
  server::Result ListUsers(server::Request& request, server::ResponseWriter& writer);
  // The last administrator is never deleted: 409.
  server::Result DeleteUser(server::Request& request, server::ResponseWriter& writer);

 private:
  std::shared_ptr<services::UserService> userService;
};

}  // namespace zub::handlers
