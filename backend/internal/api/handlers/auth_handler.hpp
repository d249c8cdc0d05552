#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/domain/dto/auth.hpp"
#include "internal/server/http.hpp"
#include "internal/services/auth_events.hpp"

namespace zub::handlers {

// A login event as the stream carries it: {"status", "qr_code", "dynamic_link", "token",
// "error", "email", "image"} in that order, every key but "status" left out when empty.
std::string EncodeAuthResponse(const dto::AuthResponse& event);

// POST /v1/auth: the administrator's login as a stream of server-sent events.
class AuthHandler {
 public:
  explicit AuthHandler(std::shared_ptr<services::AuthFlow> authService) : authService(std::move(authService)) {}

  // Starts the login and its stream, which goes on after the handler returns until the login
  // ends or the browser goes away. 503 when the pending logins are at their cap.
  server::Result Authenticate(server::Request& request, server::ResponseWriter& writer);

 private:
  static constexpr std::chrono::seconds kStreamGrace{1};
  // One event as the stream carries it: "data: <json>\n\n".
  static std::string sseEvent(const dto::AuthResponse& event);

  std::shared_ptr<services::AuthFlow> authService;
};

}  // namespace zub::handlers
