#pragma once

// The relay's checks of client events, one function per event content, free of any socket so
// that each rule is tested on its own. Each returns what the relay acts on, or the refusal
// it answers with.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vumo::devnet::relay {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The codes of a ProtocolError that this relay sends.
enum class ErrorCode : std::uint8_t {
  VersionUnsupported = 0,
  EncodingInvalid = 1,
  InternalServer = 2,
  AuthorizationInvalid = 3,
  InboxClosed = 5,
  RequestInvalid = 7,
  RequestExpired = 8,
};

struct Refusal {
  ErrorCode code;
  std::string text;
};

template <class T>
using Checked = std::expected<T, Refusal>;

// How far a token's issue time may lie ahead of the relay's clock: the client issues with its
// network clock, which may run slightly ahead of this host's.
inline constexpr std::int64_t kClockSkewSeconds = 5;

struct Authenticated {
  Bytes identity;        // the authentication token's issuer address
  Bytes identity_token;  // the registration token presented with it; empty when none
};

// AUTHENTICATE content.
Checked<Authenticated> check_authenticate(ByteView event_id, ByteView content, std::int64_t now);

struct SubscriptionRequest {
  Bytes inbox;
  std::int64_t offset = 0;
};
// SUBSCRIBE content: every entry, in order; one bad entry refuses all.
Checked<std::vector<SubscriptionRequest>> check_subscribe(ByteView content, std::int64_t now);

// OPEN and CLOSE contents: the inbox address.
Checked<Bytes> check_open(ByteView content);
Checked<Bytes> check_close(ByteView content);

struct MessageRequest {
  Bytes sender;
  Bytes recipient;
  std::int64_t timestamp = 0;
};
// MESSAGE content.
Checked<MessageRequest> check_message(ByteView content);

// The proof of work of an OPEN: `hash` is SHA3-256(details || nonce as 8 little-endian
// bytes) and lies within the target. The target in force has every bit set, and only its
// bytes before the first 0xFF byte are compared, so today any correct hash holds.
bool proof_of_work_holds(ByteView details, std::uint64_t nonce, ByteView hash);

}  // namespace vumo::devnet::relay
