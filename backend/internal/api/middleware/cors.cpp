/*
 * Reads the deployment mode and builds the middleware that adds cross-origin headers to answers.
 * The mode is compared once, when CORS is called, and the result is kept in the returned
 * middleware. Pre-flight requests end here, while others go on to the next handler with the
 * headers already set.
 */
#include <cstdlib>

#include "internal/api/middleware/middleware.hpp"

namespace zub::middleware {

std::string DeploymentMode() {
  const char* value = std::getenv(kDeploymentModeVariable);
  return value == nullptr ? std::string() : std::string(value);
}

server::Middleware CORS(const std::string& deployment_mode) {
  const bool development = deployment_mode == kDevelopmentMode;
  return [development](server::Handler next) -> server::Handler {
    return [development, next = std::move(next)](server::Request& request, server::ResponseWriter& writer) -> server::Result {
      const std::string origin = request.headers.Get("Origin");
      const bool preflight = request.method == "OPTIONS" && request.headers.Has("Access-Control-Request-Method");
      auto& headers = writer.Header();
      // Added even without an Origin, as the answer depends on that header and a cache must take
      // it into account.
      headers.Add("Vary", "Origin");
      const bool allowed = !origin.empty() && (!development || origin == kDevelopmentOrigin);
      if (allowed) {
        headers.Set("Access-Control-Allow-Origin", development ? origin : std::string("*"));
        headers.Set("Access-Control-Allow-Credentials", "true");
      }
      // A refused origin's pre-flight also gets 204, but without the allow headers, so the browser
      // blocks the real request.
      if (!preflight) return next(request, writer);
      headers.Add("Vary", "Access-Control-Request-Method");
      headers.Add("Vary", "Access-Control-Request-Headers");
      if (allowed) {
        headers.Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
        headers.Set("Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization,Cache-Control,Upgrade,Connection");
      }
      writer.WriteHeader(204);
      return std::nullopt;
    };
  };
}

}  // namespace zub::middleware
