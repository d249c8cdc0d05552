/*
 * Serialises client events for the relay and reads back what it sends. An event is built inside
 * out: an inner table is finished in a builder of its own, copied out as bytes, and those bytes
 * become the content of the outer event table. Signatures are made over the finished inner bytes
 * and the same bytes are embedded, so nothing may be serialised again between signing and sending.
 * The time, the nonces and the signing keys come from the caller, which lets a test build stale or
 * badly signed events as easily as good ones. In the other direction, `parse` verifies a frame
 * before it reads any field of it.
 */
#pragma once

// Builders of the client events for the relay's tests, from the generated schema code and
// the core's key pair and token functions, and a reader of the relay's answers.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "crypto/primitives.hpp"
#include "keypair/keypair.hpp"
#include "token/token.hpp"
#include "transport/relay_generated.h"

namespace relay_test {

namespace schema = vumo::relay;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using vumo::core::keypair::SigningKeyPair;

// Copies the buffer out, because the builder owns it and is usually a local of the caller. The
// builder must already have had `Finish` called, as FlatBuffers has no complete buffer before
// that.
inline Bytes finished(const flatbuffers::FlatBufferBuilder& builder) {
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

inline Bytes event_id() { return vumo::core::crypto::random_bytes(20); }

// Wraps an already finished inner table as the content of an event. The content is an opaque byte
// vector here, so malformed bytes can be passed on purpose, and `version` can be set to something
// other than the default 1.
inline Bytes event(schema::ProtocolEventType type, ByteView id, ByteView content, std::uint8_t version = 1) {
  flatbuffers::FlatBufferBuilder builder(1024);
  // Both vectors are written before the table builder starts, since FlatBuffers does not allow
  // another object to be created while a table is open.
  const auto id_vector = builder.CreateVector(id.data(), id.size());
  const auto content_vector = builder.CreateVector(content.data(), content.size());
  schema::ProtocolEventBuilder table(builder);
  table.add_version(version);
  table.add_id(id_vector);
  table.add_type_(static_cast<std::uint8_t>(type));
  table.add_content(content_vector);
  builder.Finish(table.Finish());
  return finished(builder);
}

// Adds a signature table to the caller's `builder`, so it must be called while no other table is
// open in it. The offset returned is valid in that builder alone.
inline flatbuffers::Offset<schema::ProtocolSignature> signature_table(flatbuffers::FlatBufferBuilder& builder,
                                                                      schema::ProtocolSignatureType type,
                                                                      ByteView bytes, ByteView signer = {}) {
  const auto signer_vector = signer.empty() ? 0 : builder.CreateVector(signer.data(), signer.size());
  const auto bytes_vector = builder.CreateVector(bytes.data(), bytes.size());
  schema::ProtocolSignatureBuilder table(builder);
  table.add_type_(static_cast<std::uint8_t>(type));
  // Without a signer the field is left out altogether, so a reader gets null for it and not an
  // empty vector.
  if (!signer.empty()) table.add_signer(signer_vector);
  table.add_signature(bytes_vector);
  return table.Finish();
}

// Throws when signing fails, so a broken test key shows up at once and not later as a refusal by
// the relay.
inline Bytes signature_bytes(const SigningKeyPair& key, ByteView data) {
  const auto signature = key.sign(data);
  if (!signature) throw std::runtime_error("test key cannot sign");
  return Bytes(signature->begin(), signature->end());
}

// The identity token vector is written even when no identity token is given, so the field is then
// present with length zero. This differs from `signature_table`, which omits an empty signer.
inline Bytes authenticate_event(ByteView id, ByteView token, ByteView identity_token = {}) {
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto token_vector = builder.CreateVector(token.data(), token.size());
  const auto identity_vector = builder.CreateVector(identity_token.data(), identity_token.size());
  builder.Finish(schema::CreateProtocolAuthenticate(builder, token_vector, identity_vector));
  return event(schema::ProtocolEventType::AUTHENTICATE, id, finished(builder));
}

// A type-1 token by `identity` over `payload`, issued now by the core's issuer.
inline Bytes authentication_token(const SigningKeyPair& identity, ByteView payload) {
  vumo::core::token::Authenticator authenticator;
  authenticator.set_keypair(identity);
  return vumo::core::token::issue_authentication_token(authenticator, payload).value().authentication;
}

// One subscription within a SUBSCRIBE. The signer is held by pointer and dereferenced in
// `subscribe_event`, so it must not be null and its key pair must outlive the entry.
struct SubscriptionEntry {
  SubscriptionEntry(const SigningKeyPair* signer, Bytes inbox, std::int64_t offset = 0, std::optional<Bytes> token = {})
      : signer(signer), inbox(std::move(inbox)), offset(offset), token(std::move(token)) {}
  const SigningKeyPair* signer;  // signs the details
  Bytes inbox;
  std::int64_t offset = 0;
  std::optional<Bytes> token;    // a subscription token; the signer is then named
};

// Works in two passes: first the details of each entry are serialised, then they are signed and
// embedded. `now` is the timestamp in the details of every entry, while the offset is the entry's
// own.
inline Bytes subscribe_event(ByteView id, const std::vector<SubscriptionEntry>& entries, std::int64_t now) {
  std::vector<Bytes> details_list;
  for (const auto& entry : entries) {
    // A fresh builder for each entry makes its details a complete buffer of their own, which is
    // what gets signed.
    flatbuffers::FlatBufferBuilder nested(256);
    const auto inbox = nested.CreateVector(entry.inbox);
    nested.Finish(schema::CreateProtocolSubscriptionDetails(nested, inbox, now, entry.offset));
    details_list.push_back(finished(nested));
  }
  flatbuffers::FlatBufferBuilder builder(1024);
  std::vector<flatbuffers::Offset<schema::ProtocolSubscription>> subscriptions;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    std::vector<flatbuffers::Offset<schema::ProtocolSignature>> signatures;
    // An entry without a token yields one signature with no signer named. An entry with a token
    // yields two: the signature naming the signer's public key, then the token, itself without a
    // signer.
    const ByteView signer = entry.token ? ByteView(entry.signer->public_key) : ByteView();
    signatures.push_back(signature_table(builder, schema::ProtocolSignatureType::SIGNATURE,
                                         signature_bytes(*entry.signer, details_list[i]), signer));
    if (entry.token) signatures.push_back(signature_table(builder, schema::ProtocolSignatureType::TOKEN, *entry.token));
    const auto details = builder.CreateVector(details_list[i]);
    const auto signature_vector = builder.CreateVector(signatures);
    subscriptions.push_back(schema::CreateProtocolSubscription(builder, details, signature_vector));
  }
  const auto vector = builder.CreateVector(subscriptions);
  builder.Finish(schema::CreateProtocolSubscribe(builder, vector));
  return event(schema::ProtocolEventType::SUBSCRIBE, id, finished(builder));
}

// Shared by OPEN and CLOSE. The bytes returned are what gets signed, and for an OPEN also what
// gets hashed, so callers build them once and reuse them.
inline Bytes inbox_details(ByteView inbox, std::int64_t now) {
  flatbuffers::FlatBufferBuilder builder(256);
  const auto inbox_vector = builder.CreateVector(inbox.data(), inbox.size());
  builder.Finish(schema::CreateProtocolInboxDetails(builder, inbox_vector, now));
  return finished(builder);
}

// Hashes the details followed by the nonce as eight bytes, lowest first: a nonce of 0x0102 appends
// 02 01 and then six zero bytes. Shifting byte by byte keeps this order whatever the byte order of
// the host.
inline std::array<std::uint8_t, 32> proof_of_work_hash(ByteView details, std::uint64_t nonce) {
  Bytes input(details.begin(), details.end());
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  return vumo::core::crypto::sha3_256(input);
}

// An OPEN for `inbox` signed by `signer`; `hash_nonce` is the nonce the hash is computed with
// (the event carries `nonce`), so a mismatch makes a bad proof of work.
inline Bytes open_event(ByteView id, const SigningKeyPair& signer, ByteView inbox, std::uint64_t nonce,
                        std::uint64_t hash_nonce, std::int64_t now) {
  const Bytes details = inbox_details(inbox, now);
  const auto hash = proof_of_work_hash(details, hash_nonce);
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto details_vector = builder.CreateVector(details);
  const auto hash_vector = builder.CreateVector(hash.data(), hash.size());
  // The signature covers the details but neither the hash nor the nonce. With `nonce` 5 and
  // `hash_nonce` 6 the signature therefore still holds, and the proof of work is the one thing
  // wrong.
  const auto signature =
      signature_table(builder, schema::ProtocolSignatureType::SIGNATURE, signature_bytes(signer, details));
  builder.Finish(schema::CreateProtocolOpen(builder, details_vector, hash_vector, nonce, signature));
  return event(schema::ProtocolEventType::OPEN, id, finished(builder));
}

// The inbox signs its own closing: the details name the public key of the same pair that signs
// them.
inline Bytes close_event(ByteView id, const SigningKeyPair& inbox, std::int64_t now) {
  const Bytes details = inbox_details(inbox.public_key, now);
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto details_vector = builder.CreateVector(details);
  const auto signature =
      signature_table(builder, schema::ProtocolSignatureType::SIGNATURE, signature_bytes(inbox, details));
  builder.Finish(schema::CreateProtocolClose(builder, details_vector, signature));
  return event(schema::ProtocolEventType::CLOSE, id, finished(builder));
}

// Builds an unsigned payload whose content is a nested message body with the text "hi". Of
// `sender` just the public key is used, so the payload can name one sender and be signed by
// another key.
inline Bytes payload(const SigningKeyPair& sender, ByteView recipient, std::int64_t timestamp, std::uint64_t sequence) {
  flatbuffers::FlatBufferBuilder body(256);
  const Bytes text{'h', 'i'};
  const auto message = body.CreateVector(text);
  body.Finish(schema::CreateMessageBody(body, message));
  const Bytes content = finished(body);

  flatbuffers::FlatBufferBuilder builder(1024);
  const auto sender_vector = builder.CreateVector(sender.public_key);
  const auto recipient_vector = builder.CreateVector(recipient.data(), recipient.size());
  const auto content_vector = builder.CreateVector(content);
  builder.Finish(schema::CreateProtocolPayload(builder, static_cast<std::uint8_t>(schema::ProtocolPayloadType::MESSAGE),
                                               sequence, timestamp, sender_vector, recipient_vector, content_vector));
  return finished(builder);
}

// A MESSAGE carrying `payload_bytes` with the given type-0 signature.
inline Bytes message_event(ByteView id, ByteView payload_bytes, ByteView signature) {
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto payload_vector = builder.CreateVector(payload_bytes.data(), payload_bytes.size());
  // The signature is taken as given and not checked against the payload, so a test can pair a
  // payload with a signature by another key or over other bytes.
  const std::vector signatures{signature_table(builder, schema::ProtocolSignatureType::SIGNATURE, signature)};
  const auto signature_vector = builder.CreateVector(signatures);
  builder.Finish(schema::CreateProtocolMessage(builder, payload_vector, signature_vector));
  return event(schema::ProtocolEventType::MESSAGE, id, finished(builder));
}

// The well-formed case: the payload is serialised once, and those exact bytes are both signed and
// sent.
inline Bytes signed_message_event(ByteView id, const SigningKeyPair& sender, ByteView recipient,
                                  std::int64_t timestamp, std::uint64_t sequence = 1) {
  const Bytes bytes = payload(sender, recipient, timestamp, sequence);
  return message_event(id, bytes, signature_bytes(sender, bytes));
}

// What a test reads of a relay event.
struct Received {
  Bytes frame;
  std::uint8_t type = 0;
  Bytes id;
  std::uint8_t error_code = 0;
  // Like `error_code`, filled in for an ERROR event with content; for other events they stay empty
  // and 0.
  Bytes error_reference;
};

// Throws when the frame, or the error nested in it, does not verify. `Client::read` does not catch
// this, so a malformed answer fails the test instead of looking like a closed connection.
inline Received parse(Bytes frame) {
  Received received;
  received.frame = std::move(frame);
  // Runs on the moved frame, because the accessors below point into the buffer that `received` now
  // owns. The null argument means that no file identifier is expected.
  flatbuffers::Verifier verifier(received.frame.data(), received.frame.size());
  if (!verifier.VerifyBuffer<schema::ProtocolEvent>(nullptr)) throw std::runtime_error("relay sent an invalid event");
  const auto* root = flatbuffers::GetRoot<schema::ProtocolEvent>(received.frame.data());
  received.type = root->type_();
  if (root->id() != nullptr) received.id.assign(root->id()->begin(), root->id()->end());
  if (received.type == static_cast<std::uint8_t>(schema::ProtocolEventType::ERROR) && root->content() != nullptr) {
    // To the outer verifier the content is just a vector of bytes, so the error table inside needs
    // a check of its own before its fields are read.
    flatbuffers::Verifier nested(root->content()->data(), root->content()->size());
    if (!nested.VerifyBuffer<schema::ProtocolError>(nullptr)) throw std::runtime_error("relay sent an invalid error");
    const auto* error = flatbuffers::GetRoot<schema::ProtocolError>(root->content()->data());
    received.error_code = error->code();
    if (error->reference() != nullptr) received.error_reference.assign(error->reference()->begin(), error->reference()->end());
  }
  return received;
}

}  // namespace relay_test
