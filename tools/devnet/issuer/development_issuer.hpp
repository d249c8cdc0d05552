#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keypair/keypair.hpp"

namespace vumo::devnet {

// The devnet's development credential issuer: it signs e-mail and liveness credentials for
// any key that asks, so that test accounts can hold credentials a registry can be told to
// trust. It has no authentication, which is why it only ever runs on the loopback devnet.
class DevelopmentIssuer {
 public:
  struct Reply {
    unsigned status = 200;  // 200 with the credential's JSON, 400 with {"error": "..."}
    std::string body;
  };

  explicit DevelopmentIssuer(core::keypair::SigningKeyPair key) : key_(std::move(key)) {}

  // A fresh key, or the key of a 64-character hexadecimal seed (none for a malformed seed).
  static std::optional<DevelopmentIssuer> from_seed_hex(std::string_view seed_hex);
  static DevelopmentIssuer generate() { return DevelopmentIssuer(core::keypair::SigningKeyPair::generate()); }

  // The issuer's 66-character signing address.
  std::string address_hex() const;

  // Answers a request body {"type": "email"|"liveness", "subject": "<66 hex>", "claims": {...}}
  // with a credential valid from `now_unix_seconds`; optional "validFrom" and "validUntil"
  // (Unix seconds) set its validity period instead.
  Reply issue(std::string_view body, std::int64_t now_unix_seconds) const;

 private:
  core::keypair::SigningKeyPair key_;
};

}  // namespace vumo::devnet
