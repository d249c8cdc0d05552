/*
 * Marks answers under "/v1/" as neither sniffable nor cacheable. The headers are set before the
 * next handler runs, so they are in place when it writes its answer.
 */
#include "internal/api/middleware/middleware.hpp"

namespace zub::middleware {

server::Middleware APIHeaders() {
  return [](server::Handler next) -> server::Handler {
    return [next = std::move(next)](server::Request& request, server::ResponseWriter& writer) -> server::Result {
      if (request.path.starts_with("/v1/")) {
        auto& headers = writer.Header();
        headers.Set("X-Content-Type-Options", "nosniff");
        headers.Set("Cache-Control", "no-store");
      }
      return next(request, writer);
    };
  };
}

}  // namespace zub::middleware
