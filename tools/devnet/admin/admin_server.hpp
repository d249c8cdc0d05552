#pragma once

// The operator's admin service as the local network offers it: a gRPC server over TLS on
// 127.0.0.1 that checks each call's token with the shared key and accepts what it is given,
// so that an application's configuration can be saved during development.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tls.hpp"

namespace vumo::devnet {

// Why a token does not authorise `content` at `now` (Unix seconds); none when it does. A token
// is 8 bytes of big-endian expiry followed by HMAC-SHA256(key, expiry bytes + content).
std::optional<std::string> check_admin_token(std::string_view key, std::string_view token, std::string_view content,
                                             std::uint64_t now);

class AdminServer {
 public:
  struct Settings {
    std::uint16_t port = 0;  // 0 picks a free port
    TlsIdentity tls;
    std::string auth_key;
  };
  // What one accepted call stored.
  struct Stored {
    std::string application_address;  // raw bytes
    std::string config;               // the serialised application configuration
  };

  static std::expected<std::unique_ptr<AdminServer>, std::string> start(Settings settings);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  std::uint16_t port() const;
  std::vector<Stored> stored() const;

 private:
  struct Impl;
  explicit AdminServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::devnet
