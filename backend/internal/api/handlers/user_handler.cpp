/*
 * Turns HTTP requests about users into calls on the user service, and the service's results into
 * JSON answers. Input is bound and checked first, so a bad body or id ends with 400 before the
 * service is called. Known service errors get their own status and the rest become 500. Returning
 * std::nullopt means the answer has been written.
 */
#include "internal/api/handlers/user_handler.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/handlers/binder.hpp"
#include "internal/domain/models/json.hpp"

namespace zub::handlers {

namespace {

struct AddUserRequest {
  std::string Email;
};

}  // namespace

server::Result UserHandler::AddUser(server::Request& request, server::ResponseWriter& writer) {
  AddUserRequest body;
  if (auto unreadable = BindJSON(request, {{"email", &body.Email}})) return server::Fail(400, *unreadable);
  // The bound text must also pass the rules required and email, so an empty address is answered
  // with 400.
  if (auto invalid = request.Validate("AddUserRequest", {{"Email", body.Email, "required,email"}})) {
    return server::Fail(400, *invalid);
  }
  auto user = userService->AddUser(request.context, body.Email);
  if (!user) {
    if (user.error().Is(services::ErrDuplicateEmail())) return server::Fail(409, "email already exists");
    return server::Fail(500, user.error().text());
  }
  WriteJSONValue(writer, 201, *user);
  return std::nullopt;
}

server::Result UserHandler::ListUsers(server::Request& request, server::ResponseWriter& writer) {
  auto users = userService->ListUsers(request.context);
  if (!users) return server::Fail(500, users.error().text());
  server::WriteJSON(writer, 200, models::users_json(*users) + "\n");
  return std::nullopt;
}

server::Result UserHandler::DeleteUser(server::Request& request, server::ResponseWriter& writer) {
  const auto id = ParamUUID(request, "id");
  if (!id) return server::Fail(400, "invalid UUID format");
  auto deleted = userService->DeleteUser(request.context, *id);
  if (!deleted) {
    // The specific errors are tested before the general 500, which would otherwise hide them from
    // the client.
    if (deleted.error().Is(services::ErrNotFound())) return server::Fail(404, "user not found");
    if (deleted.error().Is(services::ErrLastAdministrator())) return server::Fail(409, deleted.error().text());
    return server::Fail(500, deleted.error().text());
  }
  WriteNoContent(writer);
  return std::nullopt;
}

}  // namespace zub::handlers
