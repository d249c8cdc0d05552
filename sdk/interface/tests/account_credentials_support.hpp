#pragma once

// Credentials, presentations and key pairs for the account credential exports, made with the
// core's own types and wrapped in the interface's records, as the value exports would.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "credential/address.hpp"
#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "credential/timestamp.hpp"
#include "keypair/keypair.hpp"
#include "records/values.hpp"
#include "storage/identity_queries.hpp"
#include "storage/transaction.hpp"
#include "vumo.h"

namespace vumo::interface::testing {

namespace credential = core::credential;
using core::keypair::SigningKeyPair;
using credential::Address;

// The key method's text of a key, and the document method's of an identity (with a key).
inline std::string did_key(const SigningKeyPair& key) { return Address::key(key.public_key).fmt(); }
inline std::string did_ixom(const std::vector<std::uint8_t>& identity) { return Address::ixom(identity).fmt(); }
inline std::string did_ixom(const std::vector<std::uint8_t>& identity, const SigningKeyPair& key) {
  return Address::ixom(identity, key.public_key).fmt();
}

// An unsigned credential about `subject`, to be signed by `signer` at `signing_time`.
inline credential::Credential unsigned_credential(std::string issuer, std::string subject, std::string kind,
                                                  const SigningKeyPair& signer, std::int64_t signing_time,
                                                  std::int64_t valid_from = 1750000000) {
  credential::Credential c;
  c.context = {std::string(credential::CREDENTIALS_CONTEXT_V2)};
  c.type = {"VerifiableCredential", std::move(kind)};
  c.credential_subject = {{"id", credential::JsonValue(std::move(subject))}};
  c.issuer = std::move(issuer);
  c.valid_from = credential::format_timestamp(valid_from);
  c.signer_public_key = signer.public_key;
  c.signing_time = signing_time;
  return c;
}

// An unsigned presentation of `credentials` by `holder`; the subject list as the builder
// makes it: every credential subject whose signing identity is not the holder's.
inline credential::Presentation unsigned_presentation(std::string holder,
                                                      std::vector<credential::VerifiableCredential> credentials,
                                                      std::vector<std::string> type = {"VerifiablePresentation"}) {
  credential::Presentation p;
  p.context = {std::string(credential::CREDENTIALS_CONTEXT_V2)};
  p.type = std::move(type);
  p.holder = std::move(holder);
  const auto holder_address = Address::parse(p.holder);
  for (const auto& c : credentials) {
    auto subject = c.subject_address();
    if (!subject) continue;
    const auto& subject_key = subject->signing_key ? *subject->signing_key : subject->address;
    const auto& holder_key = holder_address && holder_address->signing_key ? *holder_address->signing_key
                             : holder_address                             ? holder_address->address
                                                                          : subject_key;
    if (subject_key != holder_key) p.signers.push_back(*subject);
  }
  p.verifiable_credential = std::move(credentials);
  return p;
}

// A collection of texts, as the type-list collections hold them.
template <class Collection>
Collection texts(std::vector<std::string> names) {
  Collection collection;
  for (auto& name : names) collection.push(std::move(name));
  return collection;
}

inline vumo_signing_public_key key_handle(const std::vector<std::uint8_t>& bytes) { return {bytes}; }

// The hashes of a collection's credentials, sorted: the store gives no order.
inline std::vector<std::array<std::uint8_t, 32>> hashes_of(const vumo_collection_verifiable_credential& collection) {
  std::vector<std::array<std::uint8_t, 32>> hashes;
  for (const auto& element : collection.elements) hashes.push_back(*element->hash());
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

inline std::vector<std::array<std::uint8_t, 32>> hashes_of_list(
    const std::vector<credential::VerifiableCredential>& credentials) {
  std::vector<std::array<std::uint8_t, 32>> hashes;
  for (const auto& c : credentials) hashes.push_back(*c.hash());
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

}  // namespace vumo::interface::testing
