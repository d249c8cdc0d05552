#pragma once

// Which issuers a verifier trusts, for which credential types, over which spans of time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credential/address.hpp"
#include "crypto/keyed_hash.hpp"
#include "error/sdk_error.hpp"

namespace vumo::core::credential {

// One span of authority: from `granted` inclusive to `revoked` exclusive, open while absent.
struct Authority {
  std::int64_t granted = 0;
  std::optional<std::int64_t> revoked;
};

// Per credential type, disjoint ascending spans of which only the last may be open.
using IssuerAuthorities = crypto::KeyedHashMap<std::string, std::vector<Authority>>;

class TrustedIssuerRegistry {
 public:
  // An empty registry trusts nobody.
  TrustedIssuerRegistry() = default;

  // The presets: the network's own credential issuer for the default types from
  // DEFAULT_ISSUER_EPOCH on.
  static TrustedIssuerRegistry default_production();
  static TrustedIssuerRegistry default_sandbox();

  bool issuer_add(Address issuer);
  bool issuer_remove(const Address& issuer);
  std::vector<Address> issuers() const;

  Result<void> authority_grant(const Address& issuer, const std::string& credential_type, std::int64_t granted,
                               std::optional<std::int64_t> revoked);
  Result<void> authority_revoke(const Address& issuer, const std::string& credential_type, std::int64_t time);
  bool authority_at(const Address& issuer, std::string_view credential_type, std::int64_t time) const;
  Result<std::vector<std::string>> authority_for(const Address& issuer) const;

 private:
  crypto::KeyedHashMap<Address, IssuerAuthorities, AddressHash> issuers_;
};

namespace registry {

// 2025-01-01T00:00:00Z.
inline constexpr std::int64_t DEFAULT_ISSUER_EPOCH = 1735689600;

std::vector<std::string> default_credential_types();

// The identity addresses of the network's credential issuers that the presets trust, as 66
// lower-case hexadecimal characters beginning "00". They are public trust anchors chosen by
// the deployment and set when the project is configured:
//   cmake -DVUMO_PRODUCTION_ISSUER_HEX=00... -DVUMO_SANDBOX_ISSUER_HEX=00...
// Without them the build carries development placeholders (defined with those options in this
// module's CMakeLists.txt, and nowhere else) whose secret keys nobody holds.
extern const std::string_view kProductionIssuerHex;
extern const std::string_view kSandboxIssuerHex;

}  // namespace registry

}  // namespace vumo::core::credential
