#pragma once

// Relay events in both directions: the builders of every event the client sends and the
// decoding and checking of every frame the relay sends. Plain functions over bytes; the
// connection that carries them is websocket.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"
#include "token/authenticator.hpp"
#include "token/token.hpp"

namespace vumo::core::transport::websocket {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kLogTarget = "vumo_sdk::transport::websocket";
inline constexpr std::size_t kEventIdSize = 20;

enum class EventType : std::uint8_t {
  Acknowledgement = 0,
  Error = 1,
  Subscribe = 2,
  Message = 3,
  Open = 4,
  Close = 5,
  Authenticate = 6,
};

enum class PayloadType : std::uint8_t { Commit = 0, Welcome = 1, Message = 2, Proposal = 3, KeyPackage = 4 };

// "ACKNOWLEDGEMENT" ... "AUTHENTICATE"; any other value "<UNKNOWN n>".
std::string event_type_name(std::uint8_t type);
// "commit", "welcome", "message", "proposal", "key package"; any other value "unknown".
std::string_view payload_type_display(std::uint8_t type);

// One inbox the account subscribes to on the relay.
struct Subscription {
  std::optional<token::Token> token;  // a subscription token (kind 3), presented with the subscribe
  Bytes to_address;                   // the inbox, also the key of the client's map
  keypair::SigningKeyPair as_keypair; // signs the subscribe request for this inbox
  std::int64_t last_active = 0;       // network time of the last activity on the inbox
  std::int64_t offset = 0;            // latest message timestamp seen on the inbox
};

// What the send side keeps for a message event until the relay answers it.
struct EventReceipt {
  Bytes from;
  Bytes to;
  std::optional<Bytes> reference;
  std::uint64_t sequence = 0;
  std::uint8_t type = 0;
  friend bool operator==(const EventReceipt&, const EventReceipt&) = default;
};

// A relay refusal; the receipt is absent exactly for an inbox-closed report.
struct EventError {
  SdkError error;
  std::optional<EventReceipt> receipt;
};

// One accepted relay message as the account's inbox receives it.
struct InboundMessage {
  Bytes sender;
  Bytes recipient;
  Bytes content;
  std::int64_t timestamp = 0;
  std::uint64_t sequence = 0;
  std::uint8_t type = 0;
  // Arrived while a subscribe that covers its recipient was still unanswered on its
  // connection: the relay answers a subscribe once it has sent what it replays for it, so the
  // message is part of that replay. Judged by arrival alone, never by the sender's timestamp.
  bool replayed = false;
  friend bool operator==(const InboundMessage&, const InboundMessage&) = default;
};

// An encoded client event and the identifier it carries.
struct BuiltEvent {
  Bytes id;
  Bytes bytes;
};

// Builders. Every event carries version 1 and a fresh random 20-byte identifier.
Result<Bytes> encode_payload(const keypair::SigningKeyPair& sender, ByteView recipient, std::uint64_t sequence,
                             ByteView message);
Result<BuiltEvent> build_authenticate_event(const token::Authenticator& authenticator);
// One event for the whole list; a subscription token of a kind other than 3 gives
// WebsocketTokenUnsupported and nothing.
Result<BuiltEvent> build_subscribe_events(std::span<const Subscription> subscriptions);
// The payload travels unchanged; entry 0 is the sender's signature over it, then one token
// entry per bearer (kind 2) or presented (kind 4) token. Other kinds: WebsocketTokenUnsupported.
Result<BuiltEvent> build_message_event(std::span<const token::Token> tokens, const keypair::SigningKeyPair& sender,
                                       ByteView payload);
Result<BuiltEvent> build_open_event(const keypair::SigningKeyPair& inbox);
Result<BuiltEvent> build_close_event(const keypair::SigningKeyPair& inbox);

// The error a relay error code stands for (code 5 without its addresses).
SdkError error_for_code(std::uint8_t code);

// Inbound events, decoded and checked, holding copies of what leaves the frame.
struct InboundAcknowledgement {
  std::optional<Bytes> id;
};
struct InboundError {
  std::optional<Bytes> id;
  std::uint8_t code = 0;
  std::string text;  // UTF-8, invalid sequences replaced
  std::optional<Bytes> reference;
};
struct InboundMessageEvent {
  std::optional<Bytes> id;
  InboundMessage message;
};
using InboundEvent = std::variant<InboundAcknowledgement, InboundError, InboundMessageEvent>;

// Verifies the frame and, for a message, every check before the subscription look-up: the
// payload time against `now` (network Unix seconds, at most 5 s ahead), a sender of exactly
// 33 bytes with type byte 0, a recipient longer than 32 bytes, every type-0 signature over
// the payload bytes as received, any `signer` named being a type-0 address, a sequence in
// [1, 2^63) and a content.
Result<InboundEvent> decode_inbound_event(ByteView frame, std::int64_t now);

}  // namespace vumo::core::transport::websocket
