/*
 * Matches a request's path, segment by segment, against the registered patterns and runs the
 * chosen handler inside its middleware. Route middleware is wrapped around the handler at
 * registration, while global middleware is wrapped around the result on each request. The route's
 * own handler sits innermost and passes itself to the request's scheduler, so the middleware has
 * finished admitting the request by then. Serve changes only the request and the writer.
 */
#include "internal/server/router.hpp"

#include <ranges>
#include <utility>

namespace zub::server {

namespace {

// Keeps empty segments: "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "", so a trailing slash
// makes a different path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

Handler wrap(Handler handler, const std::vector<Middleware>& middleware) {
  // Wrapping from the last layer inwards makes the first one outermost: {A, B} gives
  // A(B(handler)).
  for (const Middleware& layer : std::views::reverse(middleware)) handler = layer(std::move(handler));
  return handler;
}

// The route's own handler goes to the server's scheduler once the middleware has admitted the
// request, so its body is read and it runs off the I/O thread; without one it runs at once.
Handler scheduled(Handler handler) {
  return [handler = std::move(handler)](Request& request, ResponseWriter& writer) -> Result {
    // Taking the scheduler out of the request means it is used once; a handler called again with
    // this request runs directly.
    HandlerScheduler* scheduler = std::exchange(request.scheduler, nullptr);
    if (scheduler == nullptr) return handler(request, writer);
    scheduler->Schedule(handler);
    return std::nullopt;
  };
}

Handler status_handler(int status, std::string message) {
  return [status, message](Request&, ResponseWriter&) -> Result { return Fail(status, message); };
}

}  // namespace

void Router::Group::Add(std::string method, std::string_view path, Handler handler) {
  router_->Add(std::move(method), prefix_ + std::string(path), std::move(handler), middleware_);
}

Router::Group Router::AddGroup(std::string prefix, std::vector<Middleware> middleware) {
  // A group without middleware has nothing to enforce on unknown paths, so it leaves a shorter
  // prefix's fallback in force.
  if (!middleware.empty()) fallbacks_.push_back(Fallback{prefix, middleware});
  return Group(*this, std::move(prefix), std::move(middleware));
}

void Router::Add(std::string method, std::string_view pattern, Handler handler, const std::vector<Middleware>& middleware) {
  routes_.push_back(Route{std::move(method), split_path(pattern), wrap(scheduled(std::move(handler)), middleware)});
}

void Router::Serve(Request& request, ResponseWriter& writer) const {
  request.validator = validator_;
  // The raw path is split before decoding, so an encoded slash (%2F) stays inside its segment. A
  // segment that fails to decode is matched as it came.
  std::vector<std::string> segments = split_path(request.raw_path.empty() ? request.path : request.raw_path);
  for (std::string& segment : segments) {
    bool ok = true;
    std::string decoded = PercentDecode(segment, false, ok);
    if (ok) segment = std::move(decoded);
  }
  const Route* best = nullptr;
  std::vector<bool> best_rank;
  bool path_matched = false;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::vector<bool> rank;  // true where a static segment matched
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const std::string& expected = route.segments[i];
      if (expected.starts_with(':')) {
        matches = !segments[i].empty();
        rank.push_back(false);
      } else {
        matches = expected == segments[i];
        rank.push_back(true);
      }
    }
    if (!matches) continue;
    path_matched = true;
    if (route.method != request.method) continue;
    // Ranks compare from the left: for "/a/b", "/a/:id" ranks {1,1,0} and beats "/:x/b" with
    // {1,0,1}. On a tie the route registered first stays.
    if (best == nullptr || rank > best_rank) {
      best = &route;
      best_rank = std::move(rank);
    }
  }

  Handler handler;
  if (best != nullptr) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (best->segments[i].starts_with(':')) request.params[best->segments[i].substr(1)] = segments[i];
    }
    handler = best->chain;
  } else {
    const Fallback* group = nullptr;
    for (const Fallback& fallback : fallbacks_) {
      // The longest prefix wins, and the added slash keeps "/api" from covering "/apix".
      if (request.path.starts_with(fallback.prefix + "/") && (group == nullptr || fallback.prefix.size() > group->prefix.size())) {
        group = &fallback;
      }
    }
    handler = path_matched ? status_handler(405, "Method Not Allowed") : status_handler(404, "Not Found");
    if (group != nullptr) handler = wrap(std::move(handler), group->middleware);
  }
  handler = wrap(std::move(handler), global_);
  // A scheduled handler yields no error here; only a failure met before scheduling, or in a direct
  // run, is answered.
  if (Result error = handler(request, writer)) WriteError(request, writer, *error);
}

}  // namespace zub::server
