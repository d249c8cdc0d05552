#pragma once

#include <memory>

#include "internal/server/http.hpp"
#include "internal/services/sdk_service.hpp"

namespace zub::handlers {

// /v1/apps/:appid/sdks and /v1/apps/:appid/sdks/:sdkid. An SDK instance is reached only
// through the path of its own application.
class SDKHandler {
 public:
  explicit SDKHandler(std::shared_ptr<services::SDKService> sdkService) : sdkService(std::move(sdkService)) {}

  server::Result CreateSDK(server::Request& request, server::ResponseWriter& writer);
  server::Result ListSDKs(server::Request& request, server::ResponseWriter& writer);
  server::Result GetSDK(server::Request& request, server::ResponseWriter& writer);
  server::Result UpdateSDK(server::Request& request, server::ResponseWriter& writer);
  server::Result DeleteSDK(server::Request& request, server::ResponseWriter& writer);

 private:
  std::shared_ptr<services::SDKService> sdkService;
};

}  // namespace zub::handlers
