/*
 * Declares the request handlers for an application's configuration and holds the five shared
 * objects they work through. The public methods take the request and a response writer and return
 * a server::Result. Two private helpers stand beside them: one yields either an application or an
 * HTTP error, the other takes an application and the type of configuration concerned.
 */
#pragma once

#include <memory>

#include "internal/api/handlers/websocket_handler.hpp"
#include "internal/server/http.hpp"
#include "internal/services/app_service.hpp"
#include "internal/services/appconfig/app_config_service.hpp"
#include "internal/services/organisation_service.hpp"
#include "internal/services/vumoapi/vumo_api_service.hpp"

namespace zub::handlers {

// The routes under /v1/apps/:appid/config: an application's mobile configuration is stored
// with the operator, and only the time of each stored part is recorded here. Every open
// console hears of a change after both have succeeded.
class ConfigHandler {
 public:
  // The parameters hide the members of the same name, so each std::move here empties the
  // constructor's own copy of the pointer into the member.
  ConfigHandler(std::shared_ptr<services::AppService> appService,
                std::shared_ptr<services::OrganisationService> orgService,
                std::shared_ptr<services::IVumoAPIService> vumoAPIService,
                std::shared_ptr<services::AppConfigService> appConfigService,
                std::shared_ptr<WebsocketHandler> wsHandler)
      : appService(std::move(appService)),
        orgService(std::move(orgService)),
        vumoAPIService(std::move(vumoAPIService)),
        appConfigService(std::move(appConfigService)),
        wsHandler(std::move(wsHandler)) {}

  server::Result GetAppConfig(server::Request& request, server::ResponseWriter& writer);
  server::Result AddAndroidIntegrityConfig(server::Request& request, server::ResponseWriter& writer);
  server::Result AddIOSIntegrityConfig(server::Request& request, server::ResponseWriter& writer);
  server::Result AddAndroidPushConfig(server::Request& request, server::ResponseWriter& writer);
  server::Result AddIOSPushConfig(server::Request& request, server::ResponseWriter& writer);
  server::Result UpdateAppConfig(server::Request& request, server::ResponseWriter& writer);

 private:
  // The error half is an HTTPError, the type the handlers report failures with, so a failed lookup
  // can end the request without being translated.
  std::expected<models::App, server::HTTPError> findApp(const server::Request& request, const models::Uuid& appID);
  void announce(const models::App& app, const char* configType);

  // Shared ownership keeps these objects alive at least as long as the handler.
  std::shared_ptr<services::AppService> appService;
  std::shared_ptr<services::OrganisationService> orgService;
  std::shared_ptr<services::IVumoAPIService> vumoAPIService;
  std::shared_ptr<services::AppConfigService> appConfigService;
  std::shared_ptr<WebsocketHandler> wsHandler;
};

}  // namespace zub::handlers
