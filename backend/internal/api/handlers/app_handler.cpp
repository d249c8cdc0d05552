/*
 * Answers the requests that create an app and fetch one. Each handler first checks its own input,
 * then resolves the single organisation, and only then calls the app service with that
 * organisation's ID. A failure comes back as the result, while success writes the JSON answer and
 * returns nullopt.
 */
#include "internal/api/handlers/app_handler.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/handlers/binder.hpp"
#include "internal/api/handlers/single_organisation.hpp"
#include "internal/domain/models/json.hpp"

namespace zub::handlers {

namespace {

struct CreateAppRequest {
  std::string Name;
  std::string Environment;
  std::string Logo;
};

}  // namespace

server::Result AppHandler::CreateApp(server::Request& request, server::ResponseWriter& writer) {
  CreateAppRequest body;
  // A value from BindJSON means failure. Its detailed text is dropped here for a fixed message; an
  // empty body is no failure and leaves all three fields empty.
  if (BindJSON(request, {{"name", &body.Name}, {"environment", &body.Environment}, {"logo", &body.Logo}})) {
    return server::Fail(400, "invalid request body");
  }
  if (auto invalid = request.Validate("CreateAppRequest", {{"Name", body.Name, "required,name"}})) {
    return server::Fail(400, *invalid);
  }
  auto organisation = single_organisation(*orgService, request);
  if (!organisation) return organisation.error();
  auto app = appService->CreateApp(request.context, organisation->ID, body.Name, body.Environment, body.Logo);
  if (!app) return server::Fail(500, "failed to create app: " + app.error().text());
  WriteJSONValue(writer, 201, *app);
  return std::nullopt;
}

server::Result AppHandler::GetApp(server::Request& request, server::ResponseWriter& writer) {
  const auto appID = ParamUUID(request, "appid");
  if (!appID) return server::Fail(400, "invalid app UUID");
  auto organisation = single_organisation(*orgService, request);
  if (!organisation) return organisation.error();
  auto app = appService->GetApp(request.context, organisation->ID, *appID);
  if (!app) {
    // Only the not-found error becomes 404; other failures keep their text in a 500.
    if (app.error().Is(services::ErrNotFound())) return server::Fail(404, "app not found");
    return server::Fail(500, app.error().text());
  }
  WriteJSONValue(writer, 200, *app);
  return std::nullopt;
}

}  // namespace zub::handlers
