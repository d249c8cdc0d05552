#pragma once

// Verifiable credentials: W3C data model 2.0 records with a Data Integrity proof of the
// cryptosuite "jcs-eddsa-2022" (Ed25519 over the canonical JSON of the unsigned record).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "credential/address.hpp"
#include "credential/json.hpp"
#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"

namespace vumo::core::credential {

// The base context of the W3C Verifiable Credentials Data Model 2.0.
inline constexpr std::string_view CREDENTIALS_CONTEXT_V2 = "https://www.w3.org/ns/credentials/v2";

inline constexpr std::string_view kProofType = "DataIntegrityProof";
inline constexpr std::string_view kProofPurpose = "assertionMethod";
inline constexpr std::string_view kCryptosuite = "jcs-eddsa-2022";

struct Proof {
  std::string type;
  std::string proof_purpose;
  std::string proof_value;
  std::string cryptosuite;
  std::string created;
  std::string verification_method;

  friend bool operator==(const Proof&, const Proof&) = default;
};

// The unsigned record: what the issuer signs.
struct Credential {
  std::optional<std::string> id;
  std::vector<std::string> context;
  std::vector<std::string> type;
  Claims credential_subject;
  std::string issuer;
  std::string valid_from;
  std::optional<std::string> valid_until;
  // Recorded by the builder for the issuing function; never serialised.
  Bytes signer_public_key;
  std::optional<std::int64_t> signing_time;

  // The bytes that are signed.
  Result<std::string> canonical_bytes() const;
};

struct VerifiableCredential {
  std::optional<std::string> id;
  std::vector<std::string> context;
  std::vector<std::string> type;
  Claims credential_subject;
  std::string issuer;
  std::string valid_from;
  std::optional<std::string> valid_until;
  Proof proof;

  static Result<VerifiableCredential> from_json(std::string_view text);
  Result<std::string> to_json() const;
  // Canonical text of the whole signed record: the input of the hash, and the form a
  // credential takes inside a presentation's canonical text.
  Result<std::string> canonical_json() const;

  // The unsigned record the proof covers.
  Credential unsigned_credential() const;

  // Well-formed and correctly signed by the key its proof names, that key belonging to the
  // issuer's identity. This says nothing about whether the issuer is trusted: that is
  // credential graph validation against an issuer registry.
  Result<void> validate() const;

  // SHA3-256 of canonical_json().
  Result<std::array<std::uint8_t, 32>> hash() const;

  // The 33-byte key a verification method text names.
  static Result<Bytes> signing_key(std::string_view verification_method);

  Result<Address> subject_address() const;

  friend bool operator==(const VerifiableCredential&, const VerifiableCredential&) = default;
};

// A proof value: "z" and the base58btc text of exactly one 64-byte Ed25519 signature.
std::optional<std::array<std::uint8_t, 64>> decode_proof_value(std::string_view proof_value);
std::string encode_proof_value(std::span<const std::uint8_t> signature);

// The type list as compact JSON, the key of lookups by type.
std::string encode_type_list(const std::vector<std::string>& types);
std::string encode_type_list_str(const std::vector<std::string_view>& types);

namespace credential {
// Signs the unsigned record with `key_pair`, stamping the proof with the record's signing
// time (no clock is read). A "did:key:" issuer must be the key-method text of `key_pair`,
// else CredentialIssuerMissing; any other issuer is named with "#" and the key in hex.
// No signing time: CredentialSignerMissing.
Result<VerifiableCredential> issue(const Credential& unsigned_credential, const keypair::SigningKeyPair& key_pair);

std::string subject_to_json(const Claims& claims);
// Fails with CredentialEncodingInvalid.
Result<Claims> subject_from_json(std::string_view text);
}  // namespace credential

namespace detail {
// Reads a credential from an already parsed value; shared with the presentation reader.
std::optional<VerifiableCredential> read_credential(const json::RawValue& raw);
std::optional<Proof> read_proof(const json::RawValue& raw);
void write_compact_proof(std::string& out, const Proof& proof);
std::string canonical_proof(const Proof& proof);

// What credentials and presentations share: the base context check, and the members that
// open their compact form ("id" when present, "@context", "type", in declaration order).
bool contains_base_context(const std::vector<std::string>& context);
void write_compact_head(std::string& out, const std::optional<std::string>& id,
                        const std::vector<std::string>& context, const std::vector<std::string>& type);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace detail

}  // namespace vumo::core::credential
