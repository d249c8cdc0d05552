#pragma once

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

  // Streams until the login ends or the browser goes away.
  server::Result Authenticate(server::Request& request, server::ResponseWriter& writer);

 private:
  // Writes one event as "data: <json>\n\n" and flushes it; false once the client is gone.
  static bool sendSSEEvent(server::ResponseWriter& writer, const dto::AuthResponse& event);

  std::shared_ptr<services::AuthFlow> authService;
};

}  // namespace zub::handlers
