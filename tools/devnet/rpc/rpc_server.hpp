#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/tls.hpp"

namespace vumo::devnet {

// The devnet's `rpc.Api`: identity documents kept in memory, every submitted operation
// validated by the SDK's own document execution before it is kept.
class RpcServer {
 public:
  struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port
    std::optional<TlsIdentity> tls;
  };

  // Listening when it returns; the text says why it could not.
  static std::expected<std::unique_ptr<RpcServer>, std::string> start(const Settings& settings);
  ~RpcServer();

  std::uint16_t port() const;
  // How many IdentityResolve calls were answered, so tests can tell a cached answer.
  std::uint64_t identity_resolve_calls() const;

 private:
  struct Impl;
  explicit RpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::devnet
