#pragma once

#include <string>

#include "internal/server/http.hpp"
#include "internal/static/static.hpp"

namespace zub::middleware {

// Serves the embedded front end for every path outside "/v1/": real files as stored, every
// other path (client-side routes) the index document. Built over `build_files`'s folder
// "frontend/build". Every answer carries the page's Content-Security-Policy (the console's own
// origin only, data: images, its own websocket, no framing), "X-Content-Type-Options: nosniff"
// and "Referrer-Policy: no-referrer".
server::Middleware SpaMiddleware(const static_files::FileTree& build_files);

// Every answer under "/v1/" is the API's: it carries "X-Content-Type-Options: nosniff", so
// that no browser reads a JSON answer as a page or script, and "Cache-Control: no-store", as
// nearly every answer holds a session token or an administrator's or organisation's data that
// no cache may keep.
server::Middleware APIHeaders();

// The environment variable that selects the deployment mode, and its development value.
inline constexpr const char* kDeploymentModeVariable = "ZUB_DEPLOYMENT_MODE";
inline constexpr const char* kDevelopmentMode = "development";
// The front-end development server admitted in development mode.
inline constexpr const char* kDevelopmentOrigin = "http://localhost:3000";

// The deployment mode from the process environment (empty when unset).
std::string DeploymentMode();

// Cross-origin policy: in development mode only the development server's origin, otherwise
// every origin ("*"); pre-flight requests are answered here with 204.
server::Middleware CORS(const std::string& deployment_mode);

// First check of protected routes: a "Bearer " header (prefix in any letter case) holding a
// valid HS256 token; 400 "missing or malformed jwt" or 401 "invalid or expired jwt".
server::Middleware JWTBearer(const std::string& secret);

struct JWTConfig {
  std::string SecretKey;
};

// Second check of protected routes: exact "Bearer " prefix, HS256 token, claims into the
// request context for the services.
server::Middleware AuthMiddleware(const JWTConfig& config);

}  // namespace zub::middleware
