#pragma once

// Where a token is filed in the store: the three addresses of its `tokens` row and its stored
// kind, taken from the token's own bytes where they carry them, else from the caller. Also
// the platform push registration that a push token carries sealed.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/sdk_error.hpp"
#include "token/token.hpp"

namespace vumo::core::token {

struct Filing {
  Bytes from_address;
  Bytes to_address;
  Bytes for_address;
  TokenKind kind = TokenKind::Authentication;
  // A registration token is filed only when the account holds the key pair registered here.
  std::optional<Bytes> required_keypair;
};

// Every byte that is read is checked against the token's length first: a token too short for
// its type's layout (a push token also when its sealed length points past its end) gives
// TokenEncodingInvalid; a type outside 1 to 6 gives TokenTypeInvalid. Authentication: from its
// signer; bearer and push: from the signer and, with a bearer, to the bearer; subscription: from
// its signer, to its subscriber; type 5: the three given addresses; registration: all three
// from its bytes, none of the given ones.
Result<Filing> filing_of(ByteView token, ByteView from_address, ByteView to_address, ByteView for_address);

enum class PushPlatform : std::uint8_t { Fcm = 0, Apns = 1 };

// The registration a push token seals: the platform byte, the 33-byte address, then the device
// token's bytes. TokenEncodingInvalid when it could not be sealed into a push token (its sealed
// form would not fit the 16-bit length).
Result<Bytes> push_registration_payload(PushPlatform platform, ByteView address, ByteView device_token);

}  // namespace vumo::core::token
