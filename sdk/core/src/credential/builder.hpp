#pragma once

// The builders that collect the fields of an unsigned credential or presentation before the
// account signs it. Setters take only what can be written into the record; finishing checks
// that the fields a signature needs are there, and nothing else: the rest is judged when the
// signed record is validated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credential/address.hpp"
#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "error/sdk_error.hpp"

namespace vumo::core::credential {

struct CredentialBuilder {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> context = std::vector<std::string>{std::string(CREDENTIALS_CONTEXT_V2)};
  std::optional<std::vector<std::string>> type;
  Claims credential_subject;
  std::optional<std::string> issuer;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
  std::optional<Bytes> signer_public_key;
  std::optional<std::int64_t> signing_time;

  // Each returns false and leaves the builder as it was when the input cannot be written:
  // an address without a DID text, a time outside the calendar, or claims that are not one
  // JSON object.
  bool set_subject(const Address& subject);
  bool set_issuer(const Address& issuer);
  bool set_valid_from(std::int64_t unix_seconds);
  bool set_valid_until(std::int64_t unix_seconds);
  bool sign_with(Bytes public_key, std::int64_t unix_seconds);
  void set_claim(std::string field, std::string value);
  // Merges the members of one JSON object (blanks only after it) into the claims, each
  // replacing a claim of its name. "id" is dropped: the subject is set on its own.
  bool merge_claims_json(std::string_view text);

  // The unsigned credential, or the first missing field in the order context, type,
  // subject, issuer, valid from, signer, signing time.
  Result<Credential> finish() const;
};

struct PresentationBuilder {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> context = std::vector<std::string>{std::string(CREDENTIALS_CONTEXT_V2)};
  std::optional<std::vector<std::string>> type;
  std::optional<std::string> holder;
  std::vector<VerifiableCredential> credentials;

  bool set_holder(const Address& holder);

  // The unsigned presentation, its signers being the subject of each credential that is not
  // the holder (one per credential, repeats kept), or the first failure: type, context and
  // holder missing, the holder's DID errors, then each credential's subject errors.
  Result<Presentation> finish() const;
};

// Whether two addresses name the same subject to a presentation builder: each is taken by
// the key it names when it names one (key method, or ixom with a key), else by its identity
// address; the methods are not compared.
bool same_subject(const Address& a, const Address& b);

}  // namespace vumo::core::credential
