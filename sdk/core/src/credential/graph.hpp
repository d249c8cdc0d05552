#pragma once

// Credential graph validation: which presented credentials a verifier may believe, judged
// against resolved identity documents and a trusted issuer registry.

#include <array>
#include <cstdint>
#include <vector>

#include "credential/address.hpp"
#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "credential/registry.hpp"
#include "crypto/keyed_hash.hpp"
#include "error/sdk_error.hpp"
#include "hashgraph/hashgraph.hpp"

namespace vumo::core::credential {

// Resolved documents keyed by ixom addresses without a signing key.
using GraphDocuments = crypto::KeyedHashMap<Address, hashgraph::Hashgraph, AddressHash>;

class RevocationIdHash {
 public:
  std::size_t operator()(const std::array<std::uint8_t, 32>& id) const { return keyed_(id); }

 private:
  crypto::KeyedHash keyed_;
};
// Keyed by revocation identifier: SHA3-256 of issuer key (33 bytes) and signature (64 bytes).
using RevokedCredentials = crypto::KeyedHashMap<std::array<std::uint8_t, 32>, bool, RevocationIdHash>;

namespace graph {

// The trusted credentials that `subject` presented as holder, or the first error. Credentials
// of untrusted issuers, and credentials outside their validity period at `now` (Unix
// seconds), are passed over without error and support no other rule.
Result<std::vector<VerifiableCredential>> validate(const std::vector<VerifiablePresentation>& presentations,
                                                   const Address& subject, const TrustedIssuerRegistry& registry,
                                                   const GraphDocuments& documents,
                                                   const RevokedCredentials& revoked, std::int64_t now);

// SHA3-256 of the issuer's identifying key and the credential's signature.
std::optional<std::array<std::uint8_t, 32>> revocation_id(const VerifiableCredential& credential);

}  // namespace graph
}  // namespace vumo::core::credential
