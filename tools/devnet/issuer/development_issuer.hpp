#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keypair/keypair.hpp"

namespace vumo::devnet {

// The devnet's development credential issuer: it signs e-mail and liveness credentials for
// any key that asks, so that test accounts can hold credentials a registry can be told to
// trust. It has no authentication, which is why it only ever runs on the loopback devnet.
//
// By default it issues as its bare key (did:key). As an identity it issues as the identity
// document of that key (did:ixom, signed by the key), the way a network's own issuer does,
// so that a build whose preset registries name its address trusts what it issues; the
// document, made by `identity_genesis`, must then be on the devnet's rpc service.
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

  // The issuer's 66-character signing address (as an identity, also its document's address).
  std::string address_hex() const;
  bool identity() const { return identity_; }
  void set_identity(bool identity) { identity_ = identity; }

  // The issuer's identity document as the rpc service takes it: its address (the key's) and
  // the signed operation that creates it at `now_unix_seconds`, in which the key holds the
  // assertion role.
  struct Identity {
    std::vector<std::uint8_t> address;
    std::vector<std::uint8_t> genesis;
  };
  std::optional<Identity> identity_document(std::int64_t now_unix_seconds) const;

  // Answers a request body {"type": "email"|"liveness", "subject": "<66 hex>", "claims": {...}}
  // with a credential valid from `now_unix_seconds`; optional "validFrom" and "validUntil"
  // (Unix seconds) set its validity period instead.
  Reply issue(std::string_view body, std::int64_t now_unix_seconds) const;

 private:
  core::keypair::SigningKeyPair key_;
  bool identity_ = false;
};

}  // namespace vumo::devnet
