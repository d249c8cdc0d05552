/*
 * Serves the SDK instances of an application: create, list, read, rename and delete. Identifiers
 * are parsed from the path first, and a malformed one ends the request before the service is
 * called. The three routes that name an instance share two helpers, one for the identifiers and
 * one that loads the instance and compares its application with the path. Service errors become
 * HTTP errors here, and a handler writes only once the service has succeeded.
 */
#include "internal/api/handlers/sdk_handler.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/handlers/binder.hpp"
#include "internal/domain/dto/sdk.hpp"
#include "internal/domain/models/json.hpp"

namespace zub::handlers {

namespace {

struct SDKRoute {
  models::Uuid appID;
  models::Uuid sdkID;
};

// Both identifiers of an SDK route, or the answer that ends the request.
std::expected<SDKRoute, server::HTTPError> sdk_route(const server::Request& request) {
  // The application's identifier is checked first, so when both are malformed the answer names the
  // app.
  const auto appID = ParamUUID(request, "appid");
  if (!appID) return std::unexpected(server::HTTPError{400, "invalid app UUID"});
  const auto sdkID = ParamUUID(request, "sdkid");
  if (!sdkID) return std::unexpected(server::HTTPError{400, "invalid SDK UUID"});
  return SDKRoute{*appID, *sdkID};
}

// An instance of another application is "not found" like a missing one.
std::expected<models::SDK, server::HTTPError> read_sdk(services::SDKService& sdkService, const server::Request& request,
                                                      const models::Uuid& appID, const models::Uuid& sdkID) {
  // The lookup goes by the instance's identifier alone, which is why the owner has to be compared
  // afterwards.
  auto sdk = sdkService.GetSDK(request.context, sdkID);
  if (!sdk) {
    if (sdk.error().Is(services::ErrNotFound())) return std::unexpected(server::HTTPError{404, "SDK not found"});
    return std::unexpected(server::HTTPError{500, sdk.error().text()});
  }
  // Status and text match those of a missing instance, so the answer does not reveal that the
  // identifier exists under another application.
  if (sdk->AppID != appID) return std::unexpected(server::HTTPError{404, "SDK not found"});
  // Dereferencing gives an lvalue, so without the move the record would be copied into the result.
  return std::move(*sdk);
}

}  // namespace

server::Result SDKHandler::CreateSDK(server::Request& request, server::ResponseWriter& writer) {
  const auto appID = ParamUUID(request, "appid");
  if (!appID) return server::Fail(400, "invalid app UUID");
  dto::CreateSDKRequest body;
  // BindJSON returns a text only on failure, so a set value means the body could not be read, and
  // that text goes to the client.
  if (auto unreadable = BindJSON(request, {{"name", &body.Name}, {"code", &body.Code}})) {
    return server::Fail(400, *unreadable);
  }
  if (auto invalid = request.Validate("CreateSDKRequest", {{"Name", body.Name, "required,name"}, {"Code", body.Code, "required"}})) {
    return server::Fail(400, *invalid);
  }
  auto sdk = sdkService->CreateSDK(request.context, *appID, body.Name, body.Code);
  if (!sdk) {
    // Two service errors are the client's to correct and get their own status: an unknown
    // application is 404, an unreadable pairing code 400. Others fall through to 500.
    if (sdk.error().Is(services::ErrNotFound())) return server::Fail(404, "app not found");
    if (sdk.error().Is(services::ErrInvalidPairingCode())) {
      return server::Fail(400, "invalid pairing code: it cannot be read; copy the whole code the SDK shows");
    }
    return server::Fail(500, sdk.error().text());
  }
  WriteJSONValue(writer, 201, *sdk);
  return std::nullopt;
}

server::Result SDKHandler::ListSDKs(server::Request& request, server::ResponseWriter& writer) {
  const auto appID = ParamUUID(request, "appid");
  if (!appID) return server::Fail(400, "invalid app UUID");
  auto sdks = sdkService->ListSDKs(request.context, *appID);
  if (!sdks) return server::Fail(500, sdks.error().text());
  WriteJSONValue(writer, 200, nlohmann::json(*sdks));
  return std::nullopt;
}

server::Result SDKHandler::GetSDK(server::Request& request, server::ResponseWriter& writer) {
  auto route = sdk_route(request);
  if (!route) return route.error();
  auto sdk = read_sdk(*sdkService, request, route->appID, route->sdkID);
  if (!sdk) return sdk.error();
  WriteJSONValue(writer, 200, *sdk);
  return std::nullopt;
}

server::Result SDKHandler::UpdateSDK(server::Request& request, server::ResponseWriter& writer) {
  auto route = sdk_route(request);
  if (!route) return route.error();
  dto::UpdateSDKRequest body;
  if (auto unreadable = BindJSON(request, {{"name", &body.Name}})) return server::Fail(400, *unreadable);
  if (auto invalid = request.Validate("UpdateSDKRequest", {{"Name", body.Name, "required,name"}})) {
    return server::Fail(400, *invalid);
  }
  // UpdateSDK receives only the instance's identifier, so this read is what ties the change to the
  // application in the path. It must come first; without it an instance could be renamed through
  // another application's path. The record itself is not used.
  if (auto sdk = read_sdk(*sdkService, request, route->appID, route->sdkID); !sdk) return sdk.error();
  auto updated = sdkService->UpdateSDK(request.context, route->sdkID, body.Name);
  if (!updated) {
    // Still possible after the read above, since the instance can be deleted between the two
    // calls.
    if (updated.error().Is(services::ErrNotFound())) return server::Fail(404, "SDK not found");
    return server::Fail(500, updated.error().text());
  }
  WriteJSONValue(writer, 200, *updated);
  return std::nullopt;
}

server::Result SDKHandler::DeleteSDK(server::Request& request, server::ResponseWriter& writer) {
  auto route = sdk_route(request);
  if (!route) return route.error();
  // As with renaming, ownership must be settled before the call, because DeleteSDK is not told the
  // application.
  if (auto sdk = read_sdk(*sdkService, request, route->appID, route->sdkID); !sdk) return sdk.error();
  if (auto deleted = sdkService->DeleteSDK(request.context, route->sdkID); !deleted) {
    if (deleted.error().Is(services::ErrNotFound())) return server::Fail(404, "SDK not found");
    return server::Fail(500, deleted.error().text());
  }
  WriteNoContent(writer);
  return std::nullopt;
}

}  // namespace zub::handlers
