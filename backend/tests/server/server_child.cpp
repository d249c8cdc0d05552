// A console server with one route, for tests that run it under process limits: prints its
// port on the first line of standard output and serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/server/router.hpp"
#include "internal/server/server.hpp"

int main() {
  zub::server::Router routes;
  routes.Add("GET", "/v1/hello", [](zub::server::Request&, zub::server::ResponseWriter& writer) {
    zub::server::WriteJSON(writer, 200, "{\"hello\":true}");
    return zub::server::Result{};
  });
  zub::server::ServerOptions options;
  if (const char* cap = std::getenv("SERVER_MAX_CONNECTIONS")) options.max_connections = std::strtoul(cap, nullptr, 10);
  zub::server::Server server([&](zub::server::Request& request, zub::server::ResponseWriter& writer) {
    routes.Serve(request, writer);
  }, options);
  if (auto error = server.Listen("127.0.0.1", "0")) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  server.Serve();
  return 0;
}
