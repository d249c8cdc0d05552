/*
 * Runs the real router and its websocket hub inside a test process, on a background thread, and
 * makes session tokens signed with the same secret. kSecret ties the parts together: it signs the
 * tokens by default and goes to both the hub and the router. The constructor listens first and
 * serves second, so the port is known before any request; eventually() then waits for effects that
 * show up later on the serving thread.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/handlers/websocket_handler.hpp"
#include "internal/api/router.hpp"
#include "internal/domain/auth/jwt.hpp"
#include "vumo/test/scaled.hpp"

namespace test_server {

inline const std::string kSecret = "router-test-secret-0123456789";

// Passing another secret gives a token signed with a key the router was not given.
inline std::string valid_token(const std::string& secret = kSecret) {
  return zub::auth::GenerateSessionToken("0011aa", "0022bb", secret, std::chrono::system_clock::now());
}

// The console's router with its hub on an ephemeral 127.0.0.1 port.
class Console {
 public:
  explicit Console(zub::server::ServerOptions options = {}, const std::string& deployment_mode = "") {
    // The variable belongs to the whole process, so it is settled before the hub and router are
    // built and cleared by the destructor. Two Consoles alive at once would share it.
    if (deployment_mode.empty()) {
      ::unsetenv("ZUB_DEPLOYMENT_MODE");
    } else {
      ::setenv("ZUB_DEPLOYMENT_MODE", deployment_mode.c_str(), 1);
    }
    hub = std::make_shared<zub::handlers::WebsocketHandler>(kSecret);
    zub::api::RouterHandlers handlers;
    handlers.wsHandler = hub;
    router = zub::api::NewRouter(std::move(handlers), kSecret, options);
    router->SetupRoutes();
    // The throw comes before the thread exists, so no joinable thread is left behind.
    if (auto error = router->Listen("127.0.0.1", "0")) throw std::runtime_error(*error);
    port = router->Port();
    serving = std::thread([this] { router->Serve(); });
  }
  ~Console() {
    // Stop has to come before join, which waits until Serve returns.
    router->Stop();
    serving.join();
    ::unsetenv("ZUB_DEPLOYMENT_MODE");
  }

  std::shared_ptr<zub::handlers::WebsocketHandler> hub;
  std::unique_ptr<zub::api::Router> router;
  std::uint16_t port = 0;
  std::thread serving;
};

// Polls `condition` for up to ten seconds (scaled).
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(std::chrono::seconds(10));
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, for a condition that came true during the final sleep.
  return condition();
}

}  // namespace test_server
