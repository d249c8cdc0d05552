/*
 * Declares the two setup handlers: one starts a setup from the request body, the other looks up a
 * setup's status by the uuid in the path.
 */
#pragma once

#include <memory>

#include "internal/server/http.hpp"
#include "internal/services/setup_service.hpp"

namespace zub::handlers {

// POST /v1/setup, GET /v1/setup/:uuid/status.
class SetupHandler {
 public:
  explicit SetupHandler(std::shared_ptr<services::SetupService> setupService) : setupService(std::move(setupService)) {}

  server::Result InitiateSetup(server::Request& request, server::ResponseWriter& writer);
  server::Result GetSetupStatus(server::Request& request, server::ResponseWriter& writer);

 private:
  std::shared_ptr<services::SetupService> setupService;
};

}  // namespace zub::handlers
