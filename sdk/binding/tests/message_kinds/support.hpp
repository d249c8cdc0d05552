#pragma once

// Inputs the message kinds need that other parts of the binding own (keys, presentations,
// operations, tokens, objects), made through vumo.h, and contents as a peer would send them:
// protobuf bytes put into an anonymous message envelope and decoded by the interface.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vumo.h>

#include "credential/presentation.hpp"
#include "identity/operation.hpp"
#include "internal/convert.hpp"
#include "message/content.hpp"
#include "object/object.hpp"
#include "signing/public_key.hpp"
#include "token/token.hpp"

namespace vumo::binding::testing {

using binding::Bytes;

// A signed presentation by the key of RFC 8032's first test vector (the interface's own
// credential fixture).
inline constexpr std::string_view kPresentationJson =
    "{\"@context\":[\"https://www.w3.org/ns/credentials/v2\"],\"type\":[\"VerifiablePresentation\"],\"holder\":\"did:"
    "key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw\",\"verifiableCredential\":[{\"@context\":[\"https://"
    "www.w3.org/ns/credentials/v2\"],\"type\":[\"VerifiableCredential\",\"EmailCredential\"],\"credentialSubject\":{"
    "\"id\":\"did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw\",\"email\":\"ada@example.org\",\"age\":36},"
    "\"issuer\":\"did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw\",\"validFrom\":\"2025-06-01T00:00:00Z\","
    "\"validUntil\":\"2026-06-01T00:00:00Z\",\"proof\":{\"type\":\"DataIntegrityProof\",\"cryptosuite\":\"jcs-eddsa-"
    "2022\",\"verificationMethod\":\"did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw\",\"proofPurpose\":"
    "\"assertionMethod\",\"proofValue\":\"z4sBjkEYgLFi9T8PE8GK9UPyy8mWUdAyJGSos7TA4wgRWwbkcx8ogpy4fRCMc12qZKscFgoQwX"
    "wWvgHBPrCnqsVyx\",\"created\":\"2025-06-01T00:00:05Z\"}}],\"proof\":[{\"type\":\"DataIntegrityProof\","
    "\"cryptosuite\":\"jcs-eddsa-2022\",\"verificationMethod\":\"did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7o"
    "MMsw\",\"proofPurpose\":\"assertionMethod\",\"proofValue\":\"zGGXRbBB9YgpMoFLn4AeYAQ2Q7ng2AVfJhY3vWAXWWei2oqcNbm1"
    "UWAgebHdmZx3iVhAt28oRvCJDSvNsmZvuY6R\",\"created\":\"2025-06-02T00:00:00Z\"}]}";

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A signing key address: type byte 0, then 32 bytes of `seed`.
inline Bytes addressBytes(std::uint8_t seed) {
  Bytes bytes(33, seed);
  bytes[0] = 0;
  return bytes;
}

inline signing::PublicKey signingKey(std::uint8_t seed) {
  const Bytes bytes = addressBytes(seed);
  vumo_signing_public_key* key = nullptr;
  EXPECT_EQ(vumo_signing_public_key_from_bytes(&key, bytes.data(), bytes.size()), STATUS_OK);
  return signing::newSigningPublicKey(key);
}

inline credential::VerifiablePresentation presentation() {
  vumo_verifiable_presentation* out = nullptr;
  const Bytes json = bytesOf(kPresentationJson);
  EXPECT_EQ(vumo_verifiable_presentation_decode(&out, json.data(), json.size()), STATUS_OK);
  return credential::newVerifiablePresentation(out);
}

// The JSON value, to tell presentations apart (member order aside).
inline nlohmann::json jsonOf(const credential::VerifiablePresentation& value) {
  vumo_bytes_buffer* buffer = nullptr;
  EXPECT_EQ(vumo_verifiable_presentation_encode(value.native(), &buffer), STATUS_OK);
  const Bytes text = internal::takeBytes(buffer);
  return nlohmann::json::parse(text.begin(), text.end());
}

// An unsigned first operation of the document `address`, granting it to itself.
inline identity::Operation operation(const signing::PublicKey& address, std::int64_t timestamp) {
  vumo_identity_operation_builder* builder = vumo_identity_operation_builder_init();
  vumo_identity_operation_builder_id(builder, address.native());
  vumo_identity_operation_builder_sequence(builder, 0);
  vumo_identity_operation_builder_timestamp(builder, timestamp);
  vumo_identity_operation_builder_signing_grant_embedded(builder, address.native(), KEY_ROLE_INVOCATION);
  vumo_identity_operation* out = nullptr;
  EXPECT_EQ(vumo_identity_operation_builder_finish(builder, &out), STATUS_OK);
  vumo_identity_operation_builder_destroy(builder);
  return identity::newOperation(out);
}

inline Bytes hashOf(const identity::Operation& value) {
  return Bytes(vumo_identity_operation_hash(value.native()), vumo_identity_operation_hash(value.native()) + 32);
}

inline Bytes encoded(const identity::Operation& value) {
  vumo_bytes_buffer* buffer = nullptr;
  EXPECT_EQ(vumo_identity_operation_encode(value.native(), &buffer), STATUS_OK);
  return internal::takeBytes(buffer);
}

inline token::Token tokenOf(Bytes bytes) {
  vumo_token* out = nullptr;
  EXPECT_EQ(vumo_token_decode(bytes.data(), bytes.size(), &out), STATUS_OK);
  return token::newToken(out);
}

// Made here and never uploaded: no id, no key.
inline object::Object localObject() {
  vumo_object* out = nullptr;
  const Bytes data{1, 2, 3};
  EXPECT_EQ(vumo_object_create(&out, "image/png", data.data(), data.size()), STATUS_OK);
  return object::newObject(out);
}

inline Bytes id20(std::uint8_t seed) { return Bytes(20, seed); }

// ---- protobuf, as a peer writes it -----------------------------------------------------

inline void varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

struct Proto {
  Bytes bytes;
  Proto& number(int field, std::uint64_t value) {
    varint(bytes, static_cast<std::uint64_t>(field) << 3);
    varint(bytes, value);
    return *this;
  }
  Proto& data(int field, std::span<const std::uint8_t> value) {
    varint(bytes, (static_cast<std::uint64_t>(field) << 3) | 2);
    varint(bytes, value.size());
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  Proto& text(int field, std::string_view value) { return data(field, bytesOf(value)); }
  Proto& message(int field, const Proto& value) { return data(field, value.bytes); }
};

// The envelope's content-type number of a kind, read from an envelope the interface writes
// for a content of that kind.
inline std::uint64_t envelopeTypeOf(const message::Content& sample) {
  vumo_anonymous_message* message = vumo_anonymous_message_init(sample.native());
  vumo_bytes_buffer* buffer = nullptr;
  EXPECT_EQ(vumo_anonymous_message_encode(message, &buffer), STATUS_OK);
  vumo_anonymous_message_destroy(message);
  const Bytes envelope = internal::takeBytes(buffer);
  std::size_t at = 0;
  auto read = [&]() {
    std::uint64_t value = 0;
    for (int shift = 0; at < envelope.size(); shift += 7) {
      const std::uint8_t byte = envelope[at++];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  while (at < envelope.size()) {
    const std::uint64_t key = read();
    if ((key & 7) == 0) {
      const std::uint64_t value = read();
      if ((key >> 3) == 2) return value;
    } else {
      at += read();
    }
  }
  ADD_FAILURE() << "no content type in the envelope";
  return 0;
}

// What a peer's bytes of one kind turn into on arrival: the content the interface decodes
// from an envelope carrying them. `sample` is any content of the same kind.
inline message::Content received(const message::Content& sample, const Proto& content) {
  Proto envelope;
  envelope.number(2, envelopeTypeOf(sample)).data(3, content.bytes);
  vumo_anonymous_message* message = nullptr;
  EXPECT_EQ(vumo_anonymous_message_decode(&message, envelope.bytes.data(), envelope.bytes.size()), STATUS_OK);
  if (message == nullptr) return message::newContent(nullptr);
  vumo_message_content* decoded = vumo_anonymous_message_message_content(message);
  vumo_anonymous_message_destroy(message);
  return message::newContent(decoded);
}

// The response header of a peer: fresh id, the answered id as given, the wire status.
inline Proto responseHeader(std::span<const std::uint8_t> responseTo, std::uint64_t wireStatus) {
  Proto header;
  header.data(1, id20(0x77)).number(2, 1760000000).data(3, responseTo).number(4, wireStatus);
  return header;
}

inline Proto objectReference(std::span<const std::uint8_t> id, std::span<const std::uint8_t> key,
                             std::string_view mime) {
  Proto object;
  if (!id.empty()) object.data(1, id);
  if (!key.empty()) object.data(2, key);
  object.text(3, mime);
  return object;
}

}  // namespace vumo::binding::testing
