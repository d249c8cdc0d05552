/*
 * Guards routes with a token from the Authorization header, in two separate middlewares. JWTBearer
 * only tests the token and drops its claims; AuthMiddleware parses it again and places the claims
 * in request.context for what runs after it. Both pass the current time to the parser on each
 * request, so expiry is judged at the moment of use.
 */
#include <algorithm>
#include <cctype>
#include <chrono>

#include "internal/api/middleware/middleware.hpp"
#include "internal/domain/auth/context.hpp"
#include "internal/domain/auth/jwt.hpp"
#include "internal/logging/logging.hpp"

namespace zub::middleware {

namespace {
constexpr std::string_view kBearer = "Bearer ";

// The length test must come first, since std::equal reads prefix.size() characters of text. The
// casts keep std::tolower defined for bytes above 127.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}
}  // namespace

server::Middleware JWTBearer(const std::string& secret) {
  return [secret](server::Handler next) -> server::Handler {
    return [secret, next = std::move(next)](server::Request& request, server::ResponseWriter& writer) -> server::Result {
      const std::string header = request.headers.Get("Authorization");
      // kBearer is 7 characters long, so a header of 7 or fewer has no token after the prefix.
      if (header.size() <= kBearer.size() || !starts_with_ignoring_case(header, kBearer)) {
        return server::Fail(400, "missing or malformed jwt");
      }
      const auto claims = auth::ParseToken(std::string_view(header).substr(kBearer.size()), secret,
                                           std::chrono::system_clock::now());
      if (!claims) return server::Fail(401, "invalid or expired jwt");
      return next(request, writer);
    };
  };
}

server::Middleware AuthMiddleware(const JWTConfig& config) {
  return [secret = config.SecretKey](server::Handler next) -> server::Handler {
    return [secret, next = std::move(next)](server::Request& request, server::ResponseWriter& writer) -> server::Result {
      const std::string header = request.headers.Get("Authorization");
      if (header.empty()) return server::Fail(401, "missing authorization header");
      // Letter case matters here: "bearer abc" passes the prefix test in JWTBearer but gets 401
      // from this line.
      if (!header.starts_with(kBearer)) return server::Fail(401, "invalid token format");
      auto claims = auth::ParseToken(std::string_view(header).substr(kBearer.size()), secret,
                                     std::chrono::system_clock::now());
      if (!claims) {
        // The parser's texts describe the failure only; the token itself is never written.
        logging::Server().Error("Token validation error: " + claims.error());
        return server::Fail(401, "invalid or expired jwt: " + claims.error());
      }
      if (!claims->is_object()) return server::Fail(401, "invalid token claims");
      // The context is replaced before next runs, so the handler and the services it passes the
      // context to can find the claims.
      request.context = auth::NewContextWithClaims(request.context, std::move(*claims));
      return next(request, writer);
    };
  };
}

}  // namespace zub::middleware
