/*
 * Maps the HTTP routes to handler methods and runs the server. The server hands each request to
 * routes_, which SetupRoutes fills, so SetupRoutes belongs before Start. The login, version and
 * websocket routes are registered without the token checks; the others go into a group that
 * carries both. A handler that is null gets no routes, so its paths count as unknown.
 */
#include "internal/api/router.hpp"

#include "internal/api/handlers/app_handler.hpp"
#include "internal/api/handlers/auth_handler.hpp"
#include "internal/api/handlers/config_handler.hpp"
#include "internal/api/handlers/organisation_handler.hpp"
#include "internal/api/handlers/sdk_handler.hpp"
#include "internal/api/handlers/setup_handler.hpp"
#include "internal/api/handlers/user_handler.hpp"
#include "internal/api/middleware/middleware.hpp"
#include "internal/static/static.hpp"

namespace zub::api {

// The server's callback captures this and routes_ is given a pointer to validator_, so the object
// must stay at one address while in use. NewRouter provides that by creating it on the heap.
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
  // SpaMiddleware answers paths outside "/v1/" itself, even "/v1" without the final slash, and
  // passes on only what starts with "/v1/".
  routes_.Use(middleware::SpaMiddleware(static_files::BuildFiles()));
  routes_.Use(middleware::APIHeaders());
  // The mode is read once here; a later change of the environment does not reach this middleware.
  routes_.Use(middleware::CORS(middleware::DeploymentMode()));

  auto v1 = routes_.AddGroup("/v1");
  if (auto auth = handlers_.authHandler) {
    v1.POST("/auth", [auth](server::Request& request, server::ResponseWriter& writer) {
      return auth->Authenticate(request, writer);
    });
  }
  if (auto version = handlers_.versionHandler) {
    v1.GET("/config/version", [version](server::Request& request, server::ResponseWriter& writer) {
      return version->GetVersion(request, writer);
    });
  }
  if (auto hub = handlers_.wsHandler) {
    // Registered outside the protected group because the hub checks the token itself, from the
    // query: browser scripts cannot set an Authorization header on a websocket.
    v1.GET("/ws", [hub](server::Request& request, server::ResponseWriter& writer) {
      return hub->WebSocketHandler(request, writer);
    });
  }

  // Every protected route, and every unknown path under /v1/, passes both token checks.
  auto protectedRoutes = routes_.AddGroup(
      "/v1", {middleware::JWTBearer(jwtSecret_), middleware::AuthMiddleware(middleware::JWTConfig{jwtSecret_})});
  (void)protectedRoutes;  // the REST handlers register here as they arrive
  // The group is passed by reference and already holds both token checks, so the routes added
  // there are covered by them.
  installRecordRoutes(protectedRoutes);
  if (auto config = handlers_.configHandler) {
    // Takes a member function pointer and returns a callable that holds its own copy of config.
    // The parameter type limits it to ConfigHandler methods with this signature.
    auto route = [config](server::Result (handlers::ConfigHandler::*method)(server::Request&, server::ResponseWriter&)) {
      return [config, method](server::Request& request, server::ResponseWriter& writer) {
        return ((*config).*method)(request, writer);
      };
    };
    protectedRoutes.GET("/apps/:appid/config", route(&handlers::ConfigHandler::GetAppConfig));
    protectedRoutes.POST("/apps/:appid/config", route(&handlers::ConfigHandler::UpdateAppConfig));
    protectedRoutes.POST("/apps/:appid/config/android-integrity",
                         route(&handlers::ConfigHandler::AddAndroidIntegrityConfig));
    protectedRoutes.POST("/apps/:appid/config/ios-integrity", route(&handlers::ConfigHandler::AddIOSIntegrityConfig));
    protectedRoutes.POST("/apps/:appid/config/android-push", route(&handlers::ConfigHandler::AddAndroidPushConfig));
    protectedRoutes.POST("/apps/:appid/config/ios-push", route(&handlers::ConfigHandler::AddIOSPushConfig));
  }
}

// The REST API over the console's own records: organisation, applications, users, SDK
// instances and setup.
void Router::installRecordRoutes(server::Router::Group& group) {
  // Binds a handler's member function to a route, keeping the handler alive with the route.
  auto bind = [](auto handler, auto method) -> server::Handler {
    // Both types are deduced, so one helper serves handlers of different classes. The .* operator
    // needs an object, hence the dereference first.
    return [handler, method](server::Request& request, server::ResponseWriter& writer) {
      return ((*handler).*method)(request, writer);
    };
  };
  if (auto setup = handlers_.setupHandler) {
    group.POST("/setup", bind(setup, &handlers::SetupHandler::InitiateSetup));
    group.GET("/setup/:uuid/status", bind(setup, &handlers::SetupHandler::GetSetupStatus));
  }
  if (auto org = handlers_.orgHandler) {
    group.GET("/org", bind(org, &handlers::OrganisationHandler::GetOrganisation));
    group.POST("/org", bind(org, &handlers::OrganisationHandler::CreateOrganisation));
    group.GET("/org/exists", bind(org, &handlers::OrganisationHandler::CheckOrganisationExists));
    group.GET("/org/production-exists", bind(org, &handlers::OrganisationHandler::CheckProductionOrganisationExists));
    // The application list comes from the organisation handler, so GET /apps can exist without
    // appHandler, while POST /apps cannot.
    group.GET("/apps", bind(org, &handlers::OrganisationHandler::GetOrganisationApps));
  }
  if (auto app = handlers_.appHandler) {
    group.POST("/apps", bind(app, &handlers::AppHandler::CreateApp));
    group.GET("/apps/:appid", bind(app, &handlers::AppHandler::GetApp));
  }
  if (auto user = handlers_.userHandler) {
    group.POST("/users", bind(user, &handlers::UserHandler::AddUser));
    group.GET("/users", bind(user, &handlers::UserHandler::ListUsers));
    group.DELETE("/users/:id", bind(user, &handlers::UserHandler::DeleteUser));
  }
  if (auto sdk = handlers_.sdkHandler) {
    group.POST("/apps/:appid/sdks", bind(sdk, &handlers::SDKHandler::CreateSDK));
    group.GET("/apps/:appid/sdks", bind(sdk, &handlers::SDKHandler::ListSDKs));
    group.GET("/apps/:appid/sdks/:sdkid", bind(sdk, &handlers::SDKHandler::GetSDK));
    group.PUT("/apps/:appid/sdks/:sdkid", bind(sdk, &handlers::SDKHandler::UpdateSDK));
    group.DELETE("/apps/:appid/sdks/:sdkid", bind(sdk, &handlers::SDKHandler::DeleteSDK));
  }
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
