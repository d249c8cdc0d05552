/*
 * Answers the organisation routes by calling the organisation service and turning its results into
 * JSON or an HTTP error. A handler either returns an error, having written nothing, or writes its
 * answer and returns nullopt. Creation is the longest path: bind, validate, check that no
 * organisation exists, then create.
 */
#include "internal/api/handlers/organisation_handler.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/handlers/binder.hpp"
#include "internal/api/handlers/single_organisation.hpp"
#include "internal/domain/models/json.hpp"

namespace zub::handlers {

namespace {

struct CreateOrganisationRequest {
  std::string Name;
  std::string Image;
};

}  // namespace

server::Result OrganisationHandler::GetOrganisation(server::Request& request, server::ResponseWriter& writer) {
  auto organisation = single_organisation(*orgService, request);
  if (!organisation) return organisation.error();
  server::WriteJSON(writer, 200, models::organisation_json(*organisation) + "\n");
  return std::nullopt;
}

// Absence is a normal answer here, status 200 with exists set to false; only a failed lookup is an
// error.
server::Result OrganisationHandler::CheckOrganisationExists(server::Request& request, server::ResponseWriter& writer) {
  auto exists = orgService->OrganisationExists(request.context);
  if (!exists) return server::Fail(500, exists.error().text());
  WriteJSONValue(writer, 200, nlohmann::json{{"exists", *exists}});
  return std::nullopt;
}

server::Result OrganisationHandler::CheckProductionOrganisationExists(server::Request& request,
                                                                     server::ResponseWriter& writer) {
  auto exists = orgService->HasProductionOrganisation(request.context);
  if (!exists) return server::Fail(500, exists.error().text());
  WriteJSONValue(writer, 200, nlohmann::json{{"exists", *exists}});
  return std::nullopt;
}

server::Result OrganisationHandler::CreateOrganisation(server::Request& request, server::ResponseWriter& writer) {
  CreateOrganisationRequest body;
  // BindJSON returns an error text on failure; it is dropped here in favour of a fixed message.
  if (BindJSON(request, {{"name", &body.Name}, {"image", &body.Image}})) {
    return server::Fail(400, "invalid request body");
  }
  if (auto invalid = request.Validate("CreateOrganisationRequest", {{"Name", body.Name, "required,name"}})) {
    return server::Fail(400, *invalid);
  }
  // The lookup yields a bool inside an expected, so the two tests differ: !exists means the lookup
  // failed (500), while *exists means an organisation was found (409).
  auto exists = orgService->OrganisationExists(request.context);
  if (!exists) return server::Fail(500, exists.error().text());
  if (*exists) return server::Fail(409, "organisation already exists");
  // The environment is fixed here and not read from the body, so a client cannot choose it.
  auto created = orgService->CreateOrganisation(request.context, body.Name, body.Image, models::environment::sandbox);
  if (!created) return server::Fail(500, created.error().text());
  WriteJSONValue(writer, 201, *created);
  return std::nullopt;
}

server::Result OrganisationHandler::GetOrganisationApps(server::Request& request, server::ResponseWriter& writer) {
  auto apps = orgService->GetAllApps(request.context);
  if (!apps) {
    // Not-found must be tested before the general case, or it would be answered with 500.
    if (apps.error().Is(services::ErrNotFound())) return server::Fail(404, "organisation not found");
    return server::Fail(500, apps.error().text());
  }
  WriteJSONValue(writer, 200, nlohmann::json(*apps));
  return std::nullopt;
}

}  // namespace zub::handlers
