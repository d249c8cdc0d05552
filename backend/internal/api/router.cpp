#include "internal/api/router.hpp"

#include "internal/api/middleware/middleware.hpp"
#include "internal/static/static.hpp"

namespace zub::api {

Router::Router(RouterHandlers handlers, std::string jwtSecret, server::ServerOptions options)
    : handlers_(std::move(handlers)),
      jwtSecret_(std::move(jwtSecret)),
      server_([this](server::Request& request, server::ResponseWriter& writer) { routes_.Serve(request, writer); },
              options) {
  routes_.SetValidator(&validator_);
}

std::unique_ptr<Router> NewRouter(RouterHandlers handlers, std::string jwtSecret, server::ServerOptions options) {
  return std::make_unique<Router>(std::move(handlers), std::move(jwtSecret), options);
}

void Router::SetupRoutes() {
  routes_.Use(middleware::SpaMiddleware(static_files::BuildFiles()));
  routes_.Use(middleware::CORS(middleware::DeploymentMode()));

  auto v1 = routes_.AddGroup("/v1");
  if (auto hub = handlers_.wsHandler) {
    v1.GET("/ws", [hub](server::Request& request, server::ResponseWriter& writer) {
      return hub->WebSocketHandler(request, writer);
    });
  }

  // Every protected route, and every unknown path under /v1/, passes both token checks.
  auto protectedRoutes = routes_.AddGroup(
      "/v1", {middleware::JWTBearer(jwtSecret_), middleware::AuthMiddleware(middleware::JWTConfig{jwtSecret_})});
  (void)protectedRoutes;  // the REST handlers register here as they arrive
}

std::string Router::Start(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  if (auto error = server_.Listen(host, port)) return *error;
  if (auto error = server_.Serve()) return *error;
  return "http: Server closed";
}

}  // namespace zub::api
