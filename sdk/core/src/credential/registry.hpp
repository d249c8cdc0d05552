#pragma once

// Which issuers a verifier trusts, for which credential types, over which spans of time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "credential/address.hpp"
#include "error/sdk_error.hpp"

namespace vumo::core::credential {

// One span of authority: from `granted` inclusive to `revoked` exclusive, open while absent.
struct Authority {
  std::int64_t granted = 0;
  std::optional<std::int64_t> revoked;
};

// Per credential type, disjoint ascending spans of which only the last may be open.
using IssuerAuthorities = std::unordered_map<std::string, std::vector<Authority>>;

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
  std::unordered_map<Address, IssuerAuthorities, AddressHash> issuers_;
};

namespace registry {

// 2025-01-01T00:00:00Z.
inline constexpr std::int64_t DEFAULT_ISSUER_EPOCH = 1735689600;

std::vector<std::string> default_credential_types();

// Deployment data: the identity addresses of the network's credential issuers. They are
// public trust anchors and live here, in one place, so a deployment changes only these.
inline constexpr std::string_view kProductionIssuerHex =
    "00f3a1d5c2b8e4970c6d1e2f3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e";
inline constexpr std::string_view kSandboxIssuerHex =
    "00a7c3e9b1d5f2048e6a0c2b4d6f8193a5c7e9f0b2d4f6a8c0e1f3a5b7c9d0e2f4";

}  // namespace registry

}  // namespace vumo::core::credential
