/*
 * Turns outgoing requests into FlatBuffers event frames and turns received frames back into typed
 * results. Data is nested in layers: an inner table is finished into its own byte buffer, signed
 * where the protocol calls for it, and then embedded as a byte vector in the next table, with the
 * event envelope outermost. Decoding peels the same layers, verifying each buffer before reading
 * its fields and copying out whatever outlives the frame. Signatures cover the exact embedded
 * bytes, so an inner buffer must never be encoded again between signing and embedding.
 */
#include "transport/websocket/events.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstring>
#include <memory>

#include "crypto/pow.hpp"
#include "crypto/primitives.hpp"
#include "encoding/hex.hpp"
#include "encoding/utf8.hpp"
#include "log/log.hpp"
#include "time/ntp.hpp"
#include "transport/relay_generated.h"

namespace vumo::core::transport::websocket {

namespace fb = flatbuffers;
namespace r = vumo::relay;

namespace {

// Only a starting capacity: the builder grows when a buffer needs more.
constexpr std::size_t kBuilderSize = 1024;
constexpr std::uint8_t kVersion = 1;

Bytes draw_event_id() { return crypto::random_bytes(kEventIdSize); }

// Copies out the buffer the builder has finished and clears the builder so the same one can encode
// the next layer. Offsets taken before this call are meaningless afterwards, so a child table has
// to be embedded as bytes, not by its old offset.
Bytes finished(fb::FlatBufferBuilder& builder) {
  Bytes out(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  builder.Clear();
  return out;
}

// Nested buffers hold 64-bit scalars; aligning their vector to 8 lets a reader use them in
// place.
fb::Offset<fb::Vector<std::uint8_t>> nested(fb::FlatBufferBuilder& builder, ByteView bytes) {
  // Must come directly before the vector is created, because the padding is worked out from the
  // builder's current position and this vector's length.
  builder.ForceVectorAlignment(bytes.size(), sizeof(std::uint8_t), 8);
  return builder.CreateVector(bytes.data(), bytes.size());
}

// For plain bytes such as ids, keys, signatures and tokens, which hold no wider scalars and need
// no extra alignment.
fb::Offset<fb::Vector<std::uint8_t>> bytes_field(fb::FlatBufferBuilder& builder, ByteView bytes) {
  return builder.CreateVector(bytes.data(), bytes.size());
}

// Wraps finished content in the outer envelope. Both vectors are written before the table is
// created, since FlatBuffers does not allow a vector to be started while a table is being built;
// the other encoders here follow the same order.
Bytes encode_event(fb::FlatBufferBuilder& builder, ByteView id, EventType type, ByteView content) {
  auto content_offset = nested(builder, content);
  auto id_offset = bytes_field(builder, id);
  builder.Finish(r::CreateProtocolEvent(builder, kVersion, id_offset, static_cast<std::uint8_t>(type), content_offset));
  return finished(builder);
}

// A new event with a fresh id around the content table `builder` has just finished.
BuiltEvent finish_event(fb::FlatBufferBuilder& builder, EventType type) {
  const Bytes content = finished(builder);
  BuiltEvent event{draw_event_id(), {}};
  event.bytes = encode_event(builder, event.id, type, content);
  return event;
}

// The returned bytes are both what the caller signs and what it embeds. They carry the current
// network time, so a second call may give different bytes that the first signature does not cover.
Bytes encode_inbox_details(fb::FlatBufferBuilder& builder, const keypair::SigningKeyPair& inbox) {
  auto inbox_offset = bytes_field(builder, inbox.public_key);
  builder.Finish(r::CreateProtocolInboxDetails(builder, inbox_offset, time::ntp::network_now_unix_seconds()));
  return finished(builder);
}

// A signature entry that names no signer: the 0 offset leaves that field out, and a reader sees it
// as null. The signature itself is present.
fb::Offset<r::ProtocolSignature> unsigned_signature(fb::FlatBufferBuilder& builder, ByteView signature) {
  auto signature_offset = bytes_field(builder, signature);
  return r::CreateProtocolSignature(builder, static_cast<std::uint8_t>(r::ProtocolSignatureType::SIGNATURE), 0,
                                    signature_offset);
}

// Keeps an absent field (nullopt) apart from one that is present but empty (an empty Bytes).
std::optional<Bytes> copy_of(const fb::Vector<std::uint8_t>* vector) {
  if (vector == nullptr) return std::nullopt;
  return Bytes(vector->begin(), vector->end());
}

// Borrows from the buffer the vector lies in and must not outlive it. An absent field and an empty
// one both give an empty view.
ByteView view_of(const fb::Vector<std::uint8_t>* vector) {
  if (vector == nullptr) return {};
  return {vector->data(), vector->size()};
}

// A verified root of `bytes`. Bytes that do not start on an 8-byte boundary are first
// copied into `storage`, so that 64-bit fields are never read misaligned.
template <class Table>
const Table* verified_root(ByteView bytes, std::unique_ptr<std::uint64_t[]>& storage) {
  // A buffer starts with a 4-byte offset to its root, so anything shorter, including the empty
  // view of an absent field, has no root to read.
  if (bytes.size() < 4) return nullptr;
  const std::uint8_t* data = bytes.data();
  if (reinterpret_cast<std::uintptr_t>(data) % 8 != 0) {
    // Rounds up to whole 8-byte words: 13 bytes take (13 + 7) / 8 = 2 words, or 16 bytes.
    // Verification below still uses the real length, so the padding is never taken for data.
    storage = std::make_unique<std::uint64_t[]>((bytes.size() + 7) / 8);
    std::memcpy(storage.get(), bytes.data(), bytes.size());
    data = reinterpret_cast<const std::uint8_t*>(storage.get());
  }
  // Limits nesting to 64 levels and the count of tables to 1000000, which bounds the work a
  // received buffer can cause. The null identifier below means no file identifier is expected.
  fb::Verifier verifier(data, bytes.size(), 64, 1000000);
  if (!verifier.VerifyBuffer<Table>(nullptr)) return nullptr;
  return fb::GetRoot<Table>(data);
}

void log_received(std::string_view what, const fb::Vector<std::uint8_t>* id) {
  // Checked first so that the id is not hex-encoded for a line that would be dropped.
  if (!log::enabled(log::Level::Debug)) return;
  std::string line(what);
  if (id != nullptr) line += " " + encoding::hex_encode(view_of(id));
  log::write(log::Level::Debug, kLogTarget, line);
}

bool is_signing_address(ByteView address) {
  // The length is tested first, so the type byte is never read from an empty address.
  return address.size() == keypair::kPublicKeySize && address[0] == static_cast<std::uint8_t>(keypair::KeyType::Signing);
}

// Unwraps event content, then message, then payload, and accepts the payload only if the sender it
// names has signed its bytes. Views such as `sender` and `payload_bytes` borrow from the frame or
// from the two local storages, so the result is filled with copies before returning.
Result<InboundEvent> decode_message(const r::ProtocolEvent& event, std::int64_t now) {
  InboundMessageEvent out;
  out.id = copy_of(event.id());
  if (event.content() == nullptr) return fail(SdkErrorKind::WebsocketProtocolEmptyContent);
  std::unique_ptr<std::uint64_t[]> message_storage;
  const auto* message = verified_root<r::ProtocolMessage>(view_of(event.content()), message_storage);
  if (message == nullptr) return fail(SdkErrorKind::WebsocketProtocolEncodingInvalid);
  if (message->payload() == nullptr) return fail(SdkErrorKind::WebsocketProtocolEmptyContent);
  const ByteView payload_bytes = view_of(message->payload());
  std::unique_ptr<std::uint64_t[]> payload_storage;
  const auto* payload = verified_root<r::ProtocolPayload>(payload_bytes, payload_storage);
  if (payload == nullptr) return fail(SdkErrorKind::WebsocketProtocolEncodingInvalid);

  // Only an upper bound: stored messages replayed from an offset are legitimately old.
  if (payload->timestamp() > now && payload->timestamp() - now > 5) {
    return fail(SdkErrorKind::WebsocketEventTimestampInvalid);
  }
  if (payload->sender() == nullptr) return fail(SdkErrorKind::WebsocketProtocolSenderInvalid);
  if (payload->recipient() == nullptr) return fail(SdkErrorKind::WebsocketProtocolRecipientInvalid);
  const ByteView sender = view_of(payload->sender());
  const ByteView recipient = view_of(payload->recipient());
  // Length before type byte, so that sender[0] exists when it is read. The two failures give
  // different errors.
  if (sender.size() != keypair::kPublicKeySize) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  if (sender[0] != static_cast<std::uint8_t>(keypair::KeyType::Signing)) {
    return fail(SdkErrorKind::WebsocketProtocolSenderInvalid);
  }
  // Only the length is checked, at least 33 bytes; unlike the sender, the recipient may have any
  // type byte.
  if (recipient.size() <= 32) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);

  const auto* signatures = message->signatures();
  if (signatures == nullptr || signatures->size() == 0) return fail(SdkErrorKind::WebsocketProtocolAuthorizationInvalid);
  bool verified = false;
  // Every signature entry that holds a signature must verify under the payload's sender, so one
  // bad entry rejects the message even if another was good. Entries of other types, such as
  // tokens, are skipped here and not passed on in the result, but their signer field is still
  // checked.
  for (const auto* entry : *signatures) {
    if (entry == nullptr) return fail(SdkErrorKind::WebsocketProtocolAuthorizationInvalid);
    // A signer named in any entry must be a signing address; a reader further on may trust it.
    if (entry->signer() != nullptr && !is_signing_address(view_of(entry->signer()))) {
      return fail(SdkErrorKind::WebsocketProtocolAuthorizationInvalid);
    }
    if (entry->type_() != static_cast<std::uint8_t>(r::ProtocolSignatureType::SIGNATURE)) continue;
    if (entry->signature() == nullptr) continue;
    if (!keypair::verify_signature(sender, payload_bytes, view_of(entry->signature()))) {
      return fail(SdkErrorKind::WebsocketProtocolAuthorizationInvalid);
    }
    verified = true;
  }
  // Reached without a verified signature when the list held only skipped entries, for example
  // tokens alone.
  if (!verified) return fail(SdkErrorKind::WebsocketProtocolAuthorizationInvalid);

  // A pair's numbering starts at 1, and the store keeps sequences as signed 64-bit values.
  if (payload->sequence() == 0 || payload->sequence() >= (std::uint64_t{1} << 63)) {
    return fail(SdkErrorKind::WebsocketProtocolRequestInvalid);
  }
  if (payload->content() == nullptr) return fail(SdkErrorKind::WebsocketProtocolEmptyContent);

  out.message.sender.assign(sender.begin(), sender.end());
  out.message.recipient.assign(recipient.begin(), recipient.end());
  // The dereference relies on the null check above. The content is handed on still encoded: for a
  // payload made by encode_payload it is a finished MessageBody buffer, not the bare message.
  out.message.content = *copy_of(payload->content());
  out.message.timestamp = payload->timestamp();
  out.message.sequence = payload->sequence();
  out.message.type = payload->type_();
  return out;
}

}  // namespace

// Returns an owned string because an unlisted type is spelled out with its number: 9 gives
// "<UNKNOWN 9>".
std::string event_type_name(std::uint8_t type) {
  switch (type) {
    case 0: return "ACKNOWLEDGEMENT";
    case 1: return "ERROR";
    case 2: return "SUBSCRIBE";
    case 3: return "MESSAGE";
    case 4: return "OPEN";
    case 5: return "CLOSE";
    case 6: return "AUTHENTICATE";
    default: return "<UNKNOWN " + std::to_string(type) + ">";
  }
}

std::string_view payload_type_display(std::uint8_t type) {
  switch (type) {
    case 0: return "commit";
    case 1: return "welcome";
    case 2: return "message";
    case 3: return "proposal";
    case 4: return "key package";
    default: return "unknown";
  }
}

// Builds the bytes that build_message_event signs and embeds. The message is first finished as a
// MessageBody of its own, then nested in the payload. Sequence and recipient are not checked here,
// while decode_message accepts only sequences from 1 to 2^63 - 1 and recipients longer than 32
// bytes.
Result<Bytes> encode_payload(const keypair::SigningKeyPair& sender, ByteView recipient, std::uint64_t sequence,
                             ByteView message) {
  fb::FlatBufferBuilder builder(kBuilderSize);
  auto message_offset = bytes_field(builder, message);
  builder.Finish(r::CreateMessageBody(builder, message_offset));
  const Bytes body = finished(builder);

  const std::int64_t now = time::ntp::network_now_unix_seconds();
  auto content_offset = nested(builder, body);
  auto recipient_offset = bytes_field(builder, recipient);
  auto sender_offset = bytes_field(builder, sender.public_key);
  builder.Finish(r::CreateProtocolPayload(builder, static_cast<std::uint8_t>(PayloadType::Message), sequence, now,
                                          sender_offset, recipient_offset, content_offset));
  return finished(builder);
}

Result<BuiltEvent> build_authenticate_event(const token::Authenticator& authenticator) {
  // The id comes first because the authentication token is issued over it, which ties the token to
  // this one event.
  BuiltEvent event{draw_event_id(), {}};
  auto tokens = token::issue_authentication_token(authenticator, event.id);
  if (!tokens) return fail(tokens.error());
  // Without an identity token the field is still written, as an empty vector.
  const Bytes identity_token = tokens->identity_token.value_or(Bytes{});

  fb::FlatBufferBuilder builder(kBuilderSize);
  auto token_offset = bytes_field(builder, tokens->authentication);
  auto identity_offset = bytes_field(builder, identity_token);
  builder.Finish(r::CreateProtocolAuthenticate(builder, token_offset, identity_offset));
  const Bytes content = finished(builder);
  event.bytes = encode_event(builder, event.id, EventType::Authenticate, content);
  return event;
}

// Works in two passes. The first encodes and signs each subscription's details, which clears the
// builder every time; the second writes all of them into one list, where offsets must stay valid
// until the end. Any failure drops the whole batch, and an empty span gives an event with an empty
// list.
Result<BuiltEvent> build_subscribe_events(std::span<const Subscription> subscriptions) {
  const std::int64_t now = time::ntp::network_now_unix_seconds();
  fb::FlatBufferBuilder builder(kBuilderSize);

  // Owned bytes carried from the first pass to the second, since no builder offset survives
  // between them.
  struct Entry {
    Bytes details;
    Bytes signature;
    std::optional<Bytes> signer;
    std::optional<Bytes> token;
  };
  std::vector<Entry> entries;
  entries.reserve(subscriptions.size());
  for (const auto& subscription : subscriptions) {
    if (subscription.token && subscription.token->kind() != token::TokenKind::Subscription) {
      return fail(SdkErrorKind::WebsocketTokenUnsupported);
    }
    auto inbox_offset = bytes_field(builder, subscription.to_address);
    // Wrapping: a point 5 seconds before the last message seen.
    const auto offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(subscription.offset) - 5u);
    builder.Finish(r::CreateProtocolSubscriptionDetails(builder, inbox_offset, now, offset));
    Entry entry;
    entry.details = finished(builder);
    const auto signature = subscription.as_keypair.sign(entry.details);
    if (!signature) return fail(signature.error());
    entry.signature.assign(signature->begin(), signature->end());
    // The signer is named only when a token goes along with the signature; otherwise that field is
    // left out.
    if (subscription.token) {
      entry.signer = subscription.as_keypair.public_key;
      entry.token = subscription.token->bytes();
    }
    entries.push_back(std::move(entry));
  }

  std::vector<fb::Offset<r::ProtocolSubscription>> offsets;
  offsets.reserve(entries.size());
  for (const auto& entry : entries) {
    std::vector<fb::Offset<r::ProtocolSignature>> signatures;
    auto signature_offset = bytes_field(builder, entry.signature);
    fb::Offset<fb::Vector<std::uint8_t>> signer_offset = 0;
    if (entry.signer) signer_offset = bytes_field(builder, *entry.signer);
    signatures.push_back(r::CreateProtocolSignature(
        builder, static_cast<std::uint8_t>(r::ProtocolSignatureType::SIGNATURE), signer_offset, signature_offset));
    // The token travels as a second entry in the same list, told apart by its type, with its bytes
    // in the signature field.
    if (entry.token) {
      auto token_offset = bytes_field(builder, *entry.token);
      signatures.push_back(r::CreateProtocolSignature(
          builder, static_cast<std::uint8_t>(r::ProtocolSignatureType::TOKEN), 0, token_offset));
    }
    auto signatures_offset = builder.CreateVector(signatures);
    auto details_offset = nested(builder, entry.details);
    offsets.push_back(r::CreateProtocolSubscription(builder, details_offset, signatures_offset));
  }
  auto list_offset = builder.CreateVector(offsets);
  builder.Finish(r::CreateProtocolSubscribe(builder, list_offset));
  return finish_event(builder, EventType::Subscribe);
}

// `payload` must be the finished bytes from encode_payload: they are signed and embedded
// unchanged, and decode_message verifies the signature over those same embedded bytes. Tokens are
// optional; without them the list holds only the sender's signature.
Result<BuiltEvent> build_message_event(std::span<const token::Token> tokens, const keypair::SigningKeyPair& sender,
                                       ByteView payload) {
  // All tokens are checked before anything is signed or built, so an unsupported kind fails
  // without partial work.
  for (const auto& presented : tokens) {
    if (presented.kind() != token::TokenKind::Bearer && presented.kind() != token::TokenKind::Presented) {
      return fail(SdkErrorKind::WebsocketTokenUnsupported);
    }
  }
  const auto signature = sender.sign(payload);
  if (!signature) return fail(signature.error());
  fb::FlatBufferBuilder builder(kBuilderSize);
  std::vector<fb::Offset<r::ProtocolSignature>> signatures;
  signatures.push_back(unsigned_signature(builder, *signature));
  for (const auto& presented : tokens) {
    auto token_offset = bytes_field(builder, presented.bytes());
    signatures.push_back(r::CreateProtocolSignature(builder, static_cast<std::uint8_t>(r::ProtocolSignatureType::TOKEN),
                                                    0, token_offset));
  }
  auto signatures_offset = builder.CreateVector(signatures);
  auto payload_offset = nested(builder, payload);
  builder.Finish(r::CreateProtocolMessage(builder, payload_offset, signatures_offset));
  return finish_event(builder, EventType::Message);
}

// The signature and the proof of work both cover the same detail bytes, so those must be final
// before either is made.
Result<BuiltEvent> build_open_event(const keypair::SigningKeyPair& inbox) {
  fb::FlatBufferBuilder builder(kBuilderSize);
  const Bytes details = encode_inbox_details(builder, inbox);
  const auto signature = inbox.sign(details);
  if (!signature) return fail(signature.error());
  // Solved only after signing has succeeded, so a failed signature does not cost the work.
  const auto solution = crypto::pow::solve(details);
  auto signature_offset = unsigned_signature(builder, *signature);
  auto hash_offset = bytes_field(builder, solution.hash);
  auto details_offset = nested(builder, details);
  builder.Finish(r::CreateProtocolOpen(builder, details_offset, hash_offset, solution.nonce, signature_offset));
  return finish_event(builder, EventType::Open);
}

// Same shape as the open event, but without a proof of work.
Result<BuiltEvent> build_close_event(const keypair::SigningKeyPair& inbox) {
  fb::FlatBufferBuilder builder(kBuilderSize);
  const Bytes details = encode_inbox_details(builder, inbox);
  const auto signature = inbox.sign(details);
  if (!signature) return fail(signature.error());
  auto signature_offset = unsigned_signature(builder, *signature);
  auto details_offset = nested(builder, details);
  builder.Finish(r::CreateProtocolClose(builder, details_offset, signature_offset));
  return finish_event(builder, EventType::Close);
}

// Maps the code of an error event to an SdkError; a code outside 0 to 8 becomes the unknown error.
// decode_inbound_event does not call this and leaves the raw code in InboundError.
SdkError error_for_code(std::uint8_t code) {
  switch (code) {
    case 0: return SdkErrorKind::WebsocketProtocolVersionUnsupported;
    case 1: return SdkErrorKind::WebsocketProtocolEncodingInvalid;
    case 2: return SdkErrorKind::WebsocketProtocolInternalServer;
    case 3: return SdkErrorKind::WebsocketProtocolAuthorizationInvalid;
    case 4: return SdkErrorKind::WebsocketProtocolPayloadTooLarge;
    case 5: return SdkErrorKind::WebsocketProtocolInboxClosed;
    case 6: return SdkErrorKind::WebsocketProtocolInboxUnknown;
    case 7: return SdkErrorKind::WebsocketProtocolRequestInvalid;
    case 8: return SdkErrorKind::WebsocketProtocolRequestExpired;
    default: return SdkErrorKind::WebsocketProtocolErrorUnknown;
  }
}

// Accepts acknowledgements, errors and messages. An error event that decodes is a successful
// result holding an InboundError; a failed Result means the frame itself was rejected. `now` is
// used only for the message timestamp check. The results own their bytes, so the frame may be
// released after the call.
Result<InboundEvent> decode_inbound_event(ByteView frame, std::int64_t now) {
  std::unique_ptr<std::uint64_t[]> storage;
  const auto* event = verified_root<r::ProtocolEvent>(frame, storage);
  if (event == nullptr) return fail(SdkErrorKind::WebsocketProtocolEncodingInvalid);

  switch (event->type_()) {
    case static_cast<std::uint8_t>(EventType::Acknowledgement):
      log_received("socket received acknowlegement event", event->id());
      return InboundAcknowledgement{copy_of(event->id())};
    case static_cast<std::uint8_t>(EventType::Error): {
      log_received("socket received error event", event->id());
      std::unique_ptr<std::uint64_t[]> error_storage;
      // Absent content arrives as an empty view, which has no root, and so ends as an encoding
      // error.
      const auto* error = verified_root<r::ProtocolError>(view_of(event->content()), error_storage);
      if (error == nullptr) return fail(SdkErrorKind::WebsocketProtocolEncodingInvalid);
      InboundError out;
      out.id = copy_of(event->id());
      out.code = error->code();
      // The text comes off the wire as raw bytes that need not be valid UTF-8, so it is converted
      // before being logged and returned.
      out.text = encoding::lossy_utf8(view_of(error->error()));
      out.reference = copy_of(error->reference());
      log::write(log::Level::Warn, kLogTarget,
                 "websocket protocol error code: " + std::to_string(out.code) + " message: " + out.text);
      return out;
    }
    case static_cast<std::uint8_t>(EventType::Message):
      log_received("socket received message event", event->id());
      return decode_message(*event, now);
    // Also reached by known types this decoder does not accept, such as SUBSCRIBE or OPEN; the log
    // line then shows their name rather than a number.
    default:
      log::write(log::Level::Warn, kLogTarget, "received unknown protocol event: " + event_type_name(event->type_()));
      return fail(SdkErrorKind::WebsocketProtocolErrorUnknown);
  }
}

}  // namespace vumo::core::transport::websocket
