#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/server/http.hpp"

namespace zub::server {

// Method + path pattern routing. A pattern segment ":name" matches one non-empty segment
// and is handed to the handler as a path parameter; at equal depth a static segment beats a
// parameter. Global middleware (Use) runs for every request after the route is found;
// group middleware runs for the group's routes and for every unmatched path under the
// group's prefix, so an unknown path never bypasses a group's checks. Middleware runs before
// the request body is read and must end by returning `next`'s result (it does nothing after):
// under the server, a route's own handler runs later, on a worker, once the body is read.
class Router {
 public:
  class Group {
   public:
    void Add(std::string method, std::string_view path, Handler handler);
    void GET(std::string_view path, Handler h) { Add("GET", path, std::move(h)); }
    void POST(std::string_view path, Handler h) { Add("POST", path, std::move(h)); }
    void PUT(std::string_view path, Handler h) { Add("PUT", path, std::move(h)); }
    void DELETE(std::string_view path, Handler h) { Add("DELETE", path, std::move(h)); }

   private:
    friend class Router;
    Group(Router& router, std::string prefix, std::vector<Middleware> middleware)
        : router_(&router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
    Router* router_;
    std::string prefix_;
    std::vector<Middleware> middleware_;
  };

  void Use(Middleware middleware) { global_.push_back(std::move(middleware)); }
  // Installs the validation hook every request carries to its handler; it must outlive the router.
  void SetValidator(const Validator* validator) { validator_ = validator; }
  Group AddGroup(std::string prefix, std::vector<Middleware> middleware = {});
  void Add(std::string method, std::string_view pattern, Handler handler, const std::vector<Middleware>& middleware = {});

  // Finds the route, fills the request's path parameters and runs the middleware and handler;
  // an error result is answered with the standard error form.
  void Serve(Request& request, ResponseWriter& writer) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler chain;  // route middleware around the handler
  };
  struct Fallback {
    std::string prefix;  // paths beginning with prefix + "/"
    std::vector<Middleware> middleware;
  };

  const Validator* validator_ = nullptr;
  std::vector<Middleware> global_;
  std::vector<Route> routes_;
  std::vector<Fallback> fallbacks_;
};

}  // namespace zub::server
