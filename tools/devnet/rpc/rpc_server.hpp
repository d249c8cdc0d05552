#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/tls.hpp"
#include "keypair/keypair.hpp"

namespace vumo::devnet {

// The devnet's `rpc.Api`: identity documents kept in memory, every submitted operation
// validated by the SDK's own document execution before it is kept; registration tokens
// issued by the devnet's own key to every attested caller.
class RpcServer {
 public:
  struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port
    std::optional<TlsIdentity> tls;
    // The key that signs registration tokens; a fresh one for every start when absent.
    std::optional<core::keypair::SigningKeyPair> issuer;
  };

  // Listening when it returns; the text says why it could not.
  static std::expected<std::unique_ptr<RpcServer>, std::string> start(const Settings& settings);
  ~RpcServer();

  std::uint16_t port() const;

  // The public key that registration tokens name as their issuer.
  const std::vector<std::uint8_t>& issuer_public_key() const;

  // Test hooks. The identity tokens of the last 1024 Register requests received, oldest first
  // (empty for a request without one).
  std::vector<std::vector<std::uint8_t>> register_identity_tokens() const;
  // Fault injection: changes every registration token after it is issued; empty: none.
  void set_registration_tamper(std::function<void(std::vector<std::uint8_t>& token)> tamper);

 private:
  struct Impl;
  explicit RpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::devnet
