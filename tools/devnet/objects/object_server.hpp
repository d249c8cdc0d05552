#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/tls.hpp"

namespace vumo::devnet {

// The devnet's object store over HTTP/1.1: POST /objects/ keeps the body under the lowercase
// hexadecimal SHA3-256 of its bytes, GET /objects/<hex> returns it. Both need the credential
// headers the SDK sends ("Authorization": an authentication token over the body, or over the
// identifier's bytes for a download; optional "X-Vumo-Identity-Token"), base64url encoded,
// except that an upload with an empty "Authorization" is taken anonymously.
class ObjectServer {
 public:
  struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port
    std::optional<TlsIdentity> tls;
    // Further POST routes by exact target, served beside the store: each takes the body and
    // gives the status and a JSON body. They run on the server's threads.
    struct RouteReply {
      unsigned status = 200;
      std::string body;
    };
    std::map<std::string, std::function<RouteReply(const std::string& body)>> post_routes;
    // What an earlier run kept (lowercase hex id -> bytes), served from the start.
    std::map<std::string, std::string> objects;
    // Told of each object kept (or replaced), under the store's lock, before the upload is
    // answered. False: it could not be kept, and the upload fails with 500.
    std::function<bool(const std::string& id_hex, const std::string& bytes)> on_object;
  };

  static std::expected<std::unique_ptr<ObjectServer>, std::string> start(const Settings& settings);
  ~ObjectServer();

  std::uint16_t port() const;

  // The requests read in full so far, whatever their outcome.
  std::size_t requests() const;
  // The bytes kept under `id`, if any.
  std::optional<std::vector<std::uint8_t>> object(std::span<const std::uint8_t> id) const;
  // Keeps `bytes` under `id` whatever they hash to: how a test shows a client refusing content
  // that is not the object it asked for.
  void replace(std::span<const std::uint8_t> id, std::span<const std::uint8_t> bytes);

 private:
  struct Impl;
  explicit ObjectServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::devnet
