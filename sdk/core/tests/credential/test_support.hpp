/*
 * Builds an unsigned credential from an issuer, a subject and a kind, then signs its canonical
 * bytes and copies its fields into a verifiable credential with a filled proof. Tests that need
 * altered fields change the credential between the two steps, since the signature covers the
 * content as it stands when issue runs.
 */
#pragma once

// Issues real signed credentials for tests, as the account's issuing function does.

#include <string>

#include "credential/credential.hpp"
#include "credential/timestamp.hpp"
#include "keypair/keypair.hpp"

namespace vumo::core::credential::testing {

// The span only views the string's storage, so the string must outlive it; issue keeps the
// canonical bytes in a local for this reason.
inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// With `key` the address also carries a signing key apart from the identity; without it, the
// identity stands alone.
inline Address ixom_of(const keypair::SigningKeyPair& identity, const keypair::SigningKeyPair* key = nullptr) {
  return key ? Address::ixom(identity.public_key, key->public_key) : Address::ixom(identity.public_key);
}

inline Credential make_credential(const Address& issuer, const Address& subject, std::string kind,
                                  std::int64_t valid_from = 1750000000) {
  Credential c;
  c.context = {std::string(CREDENTIALS_CONTEXT_V2)};
  c.type = {"VerifiableCredential", std::move(kind)};
  c.credential_subject = {{"id", JsonValue(subject.fmt())}};
  c.issuer = did_address_text(issuer);
  c.valid_from = format_timestamp(valid_from);
  return c;
}

// Signs `c` with `key`; the verification method names `key` under the issuer's identity (or
// the key itself for a did:key issuer).
inline VerifiableCredential issue(const Credential& c, const keypair::SigningKeyPair& key, std::int64_t created) {
  const auto bytes = *c.canonical_bytes();
  const auto signature = *key.sign(as_bytes(bytes));
  // The initialisers are positional and must follow the member order of VerifiableCredential. The
  // proof starts empty and is filled below, after the signature has been made.
  VerifiableCredential vc{c.id, c.context, c.type, c.credential_subject, c.issuer, c.valid_from, c.valid_until, {}};
  vc.proof.type = std::string(kProofType);
  vc.proof.proof_purpose = std::string(kProofPurpose);
  vc.proof.proof_value = encode_proof_value(signature);
  vc.proof.cryptosuite = std::string(kCryptosuite);
  vc.proof.created = format_timestamp(created);
  vc.proof.verification_method =
      c.issuer.starts_with("did:key:") ? c.issuer : c.issuer + "#" + keypair::address_to_hex(key.public_key);
  return vc;
}

}  // namespace vumo::core::credential::testing
