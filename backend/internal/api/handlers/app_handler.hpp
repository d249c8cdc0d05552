/*
 * Holds the two services that the app endpoints work through, the organisation lookup and the app
 * store. The handler shares ownership of both, so they live at least as long as it does, and it
 * keeps no state between requests.
 */
#pragma once

#include <memory>

#include "internal/server/http.hpp"
#include "internal/services/app_service.hpp"
#include "internal/services/organisation_service.hpp"

namespace zub::handlers {

// POST /v1/apps, GET /v1/apps/:appid.
class AppHandler {
 public:
  AppHandler(std::shared_ptr<services::AppService> appService, std::shared_ptr<services::OrganisationService> orgService)
      : appService(std::move(appService)), orgService(std::move(orgService)) {}

  server::Result CreateApp(server::Request& request, server::ResponseWriter& writer);
  server::Result GetApp(server::Request& request, server::ResponseWriter& writer);

 private:
  std::shared_ptr<services::AppService> appService;
  std::shared_ptr<services::OrganisationService> orgService;
};

}  // namespace zub::handlers
