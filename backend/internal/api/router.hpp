#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/api/handlers/version_handler.hpp"
#include "internal/api/handlers/websocket_handler.hpp"
#include "internal/api/validator.hpp"
#include "internal/server/router.hpp"
#include "internal/server/server.hpp"

namespace zub::handlers {
class AuthHandler;
class OrganisationHandler;
class AppHandler;
class UserHandler;
class SDKHandler;
class SetupHandler;
class ConfigHandler;
}  // namespace zub::handlers

namespace zub::api {

// The request handlers the routes call. Handlers still to come join this record; a route is
// installed only when its handler is present.
struct RouterHandlers {
  std::shared_ptr<handlers::WebsocketHandler> wsHandler;
  std::shared_ptr<handlers::SetupHandler> setupHandler{};
  std::shared_ptr<handlers::OrganisationHandler> orgHandler{};
  std::shared_ptr<handlers::AppHandler> appHandler{};
  std::shared_ptr<handlers::UserHandler> userHandler{};
  std::shared_ptr<handlers::SDKHandler> sdkHandler{};
  std::shared_ptr<handlers::VersionHandler> versionHandler;
  std::shared_ptr<handlers::ConfigHandler> configHandler{};
  std::shared_ptr<handlers::AuthHandler> authHandler{};
};

// The console's HTTP front door: the embedded front end, CORS, the public routes under /v1
// and the protected group behind both token checks.
class Router {
 public:
  Router(RouterHandlers handlers, std::string jwtSecret, server::ServerOptions options = {});

  // Installs the middleware and routes; called once. Reads the deployment mode for CORS.
  void SetupRoutes();
  // Serves on `address` (":" + port, every interface) until serving fails; returns that error.
  std::string Start(const std::string& address);

  // For tests: bind, then serve on another thread, then stop.
  std::optional<std::string> Listen(const std::string& host, const std::string& port) { return server_.Listen(host, port); }
  std::uint16_t Port() const { return server_.Port(); }
  std::optional<std::string> Serve() { return server_.Serve(); }
  void Stop() { server_.Stop(); }

 private:
  void installRecordRoutes(server::Router::Group& group);

  RouterHandlers handlers_;
  std::string jwtSecret_;
  CustomValidator validator_;
  server::Router routes_;
  server::Server server_;
};

std::unique_ptr<Router> NewRouter(RouterHandlers handlers, std::string jwtSecret, server::ServerOptions options = {});

}  // namespace zub::api
