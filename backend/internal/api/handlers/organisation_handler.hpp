#pragma once

#include <memory>

#include "internal/server/http.hpp"
#include "internal/services/organisation_service.hpp"

namespace zub::handlers {

// GET/POST /v1/org, GET /v1/org/exists, GET /v1/org/production-exists, GET /v1/apps.
class OrganisationHandler {
 public:
  explicit OrganisationHandler(std::shared_ptr<services::OrganisationService> orgService)
      : orgService(std::move(orgService)) {}

  server::Result GetOrganisation(server::Request& request, server::ResponseWriter& writer);
  server::Result CheckOrganisationExists(server::Request& request, server::ResponseWriter& writer);
  server::Result CheckProductionOrganisationExists(server::Request& request, server::ResponseWriter& writer);
  // Always a sandbox organisation, and only while none exists.
  server::Result CreateOrganisation(server::Request& request, server::ResponseWriter& writer);
  server::Result GetOrganisationApps(server::Request& request, server::ResponseWriter& writer);

 private:
  std::shared_ptr<services::OrganisationService> orgService;
};

}  // namespace zub::handlers
