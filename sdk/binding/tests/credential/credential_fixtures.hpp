/*
 * Turns plain test inputs into the binding's wrapper objects by way of the C interface. The JSON
 * makers nest: a presentation takes finished credential values, and both kinds get their proof
 * from the same helper; the decode functions then dump that JSON and hand its bytes to the
 * interface. Statuses are checked with EXPECT, which records a failure and carries on, so after a
 * failed call the wrapper gets whatever the pointer holds, null unless the call set it.
 */
#pragma once

// Values the credential tests make through vumo.h: keys from bytes, addresses from text, and
// signed credentials and presentations read from JSON (with proofs that only look real).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <vumo.h>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::credential::testing_fixtures {

// 33 bytes: the type byte (0 signing, 1 exchange), then 32 bytes of `fill`.
inline signing::PublicKey keyOf(std::uint8_t fill, std::uint8_t type = 0) {
  // All 33 bytes start as the fill and index 0 is then overwritten, so keyOf(0x11) is one 0x00
  // followed by thirty-two 0x11. Equal arguments give equal bytes, which lets a test build the
  // same key twice.
  std::vector<std::uint8_t> bytes(33, fill);
  bytes[0] = type;
  vumo_signing_public_key* key = nullptr;
  EXPECT_EQ(vumo_signing_public_key_from_bytes(&key, bytes.data(), bytes.size()), STATUS_OK);
  return signing::newSigningPublicKey(key);
}

inline Address decodeAddress(const std::string& text) {
  vumo_credential_address* address = nullptr;
  EXPECT_EQ(vumo_credential_address_decode(text.c_str(), &address), STATUS_OK) << text;
  return newAddress(address);
}

inline nlohmann::json proofJson(const std::string& created, const std::string& method) {
  return {{"type", "DataIntegrityProof"},
          {"cryptosuite", "jcs-eddsa-2022"},
          {"verificationMethod", method},
          {"proofPurpose", "assertionMethod"},
          // 64 bytes of base58btc "1"s: the shape of a signature, not one.
          {"proofValue", "z" + std::string(64, '1')},
          {"created", created}};
}

inline nlohmann::json credentialJson(const std::vector<std::string>& types, const nlohmann::json& claims,
                                     const std::string& issuer, const std::string& validFrom,
                                     const std::string& created, const std::string& signer) {
  // A braced list becomes an object only when each element is a pair that starts with a text, so
  // the single context text stays an array of one.
  return {{"@context", {"https://www.w3.org/ns/credentials/v2"}},
          {"type", types},
          {"credentialSubject", claims},
          {"issuer", issuer},
          {"validFrom", validFrom},
          {"proof", proofJson(created, signer)}};
}

inline nlohmann::json presentationJson(const std::vector<std::string>& types, const std::string& holder,
                                       const std::vector<nlohmann::json>& credentials) {
  // The proof is an array here but a plain object in a credential. Its method is the holder, and
  // its creation time is fixed.
  return {{"@context", {"https://www.w3.org/ns/credentials/v2"}},
          {"type", types},
          {"holder", holder},
          {"verifiableCredential", credentials},
          {"proof", nlohmann::json::array({proofJson("2025-06-02T00:00:00Z", holder)})}};
}

inline VerifiableCredential decodeCredential(const nlohmann::json& value) {
  // The text needs a name because the interface gets a pointer into it. dump throws on text that
  // is not UTF-8.
  const std::string text = value.dump();
  vumo_verifiable_credential* credential = nullptr;
  EXPECT_EQ(vumo_verifiable_credential_decode(&credential, reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size()),
            STATUS_OK)
      << text;
  return newVerifiableCredential(credential);
}

inline VerifiablePresentation decodePresentation(const nlohmann::json& value) {
  const std::string text = value.dump();
  vumo_verifiable_presentation* presentation = nullptr;
  EXPECT_EQ(vumo_verifiable_presentation_decode(&presentation, reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()),
            STATUS_OK)
      << text;
  return newVerifiablePresentation(presentation);
}

}  // namespace vumo::binding::credential::testing_fixtures
