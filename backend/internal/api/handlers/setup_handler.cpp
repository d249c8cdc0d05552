/*
 * Starts a setup and reports its status, passing the work to the setup service. Starting runs in a
 * fixed order: bind the body, validate it, call the service, write the uuid and status; the first
 * step that fails ends the request. These steps are also logged, while the status lookup logs
 * nothing itself.
 */
#include "internal/api/handlers/setup_handler.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/handlers/binder.hpp"
#include "internal/logging/logging.hpp"

namespace zub::handlers {

namespace {

// The setup request as the diagnostic line shows it: the author's address stays out of logs.
std::string describe(const dto::SetupRequest& request) {
  // OrgID is optional, so its absence is printed as <nil> instead of dereferencing an empty value.
  return "{OrgID:" + (request.OrgID ? request.OrgID->to_string() : std::string("<nil>")) + " OrgName:" + request.OrgName +
         " AppName:" + request.AppName + " AuthorEmail:<redacted>}";
}

}  // namespace

server::Result SetupHandler::InitiateSetup(server::Request& request, server::ResponseWriter& writer) {
  logging::Print("Starting InitiateSetup handler");
  dto::SetupRequest body;
  if (auto unreadable = BindJSON(request, {{"orgId", &body.OrgID},
                                           {"orgName", &body.OrgName},
                                           {"appName", &body.AppName},
                                           {"authorEmail", &body.AuthorEmail}})) {
    logging::Print("Bind error: " + *unreadable);
    return server::Fail(400, *unreadable);
  }
  logging::Print("Request bound successfully: " + describe(body));
  // The rule for OrgName depends on OrgID: with an OrgID the name may be left out, without one it
  // is required. AppName is optional in both cases, but a given one must still pass the name rule.
  if (auto invalid = request.Validate("SetupRequest", {{"OrgName", body.OrgName, body.OrgID ? "name" : "required,name"},
                                                        {"AppName", body.AppName, "name"},
                                                        {"AuthorEmail", body.AuthorEmail, "required,email"}})) {
    // The validator's lines name the field and rule only, never the value.
    logging::Print("Validation error: " + *invalid);
    return server::Fail(400, *invalid);
  }
  auto response = setupService->InitiateSetup(request.context, body);
  if (!response) {
    logging::Print("Setup service error: " + response.error().text());
    // An existing organisation is a conflict the client can act on, hence 409; other service
    // failures become 500.
    if (response.error().Is(services::ErrOrganisationExists())) return server::Fail(409, "organisation already exists");
    return server::Fail(500, response.error().text());
  }
  logging::Print("Setup initiated successfully: {UUID:" + response->UUID + " Status:" + response->Status + "}");
  WriteJSONValue(writer, 201, nlohmann::json{{"uuid", response->UUID}, {"status", response->Status}});
  return std::nullopt;
}

server::Result SetupHandler::GetSetupStatus(server::Request& request, server::ResponseWriter& writer) {
  // A malformed identifier gives 400 without asking the service, while a well-formed but unknown
  // one gives 404.
  const auto id = ParamUUID(request, "uuid");
  if (!id) return server::Fail(400, "invalid UUID format");
  auto response = setupService->GetSetupStatus(request.context, *id);
  if (!response) {
    if (response.error().Is(services::ErrNotFound())) return server::Fail(404, "setup not found");
    return server::Fail(500, response.error().text());
  }
  WriteJSONValue(writer, 200, nlohmann::json{{"uuid", response->UUID}, {"status", response->Status}});
  return std::nullopt;
}

}  // namespace zub::handlers
