#pragma once

// Signed tokens: a common 42-byte header (version, wire type, flags, 20 random bytes, issued,
// expires; integers little-endian) followed by a type-specific body and, for the types the
// core issues, a 64-byte Ed25519 signature by the issuer over everything before it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"
#include "token/authenticator.hpp"

namespace vumo::core::token {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class WireType : std::uint8_t {
  Authentication = 1,
  Bearer = 2,
  Push = 3,
  Subscription = 4,
  Presented = 5,     // received from another party, presented like a bearer token
  Registration = 6,  // the account's registration token, issued by the network
};

// What the store's `tokens.kind` column holds. Never derive it by arithmetic on the wire type:
// use kind_of_wire_type.
enum class TokenKind : std::uint8_t {
  Authentication = 0,
  Push = 1,
  Bearer = 2,
  Subscription = 3,
  Presented = 4,
  Registration = 5,
};

// The one mapping from wire type to stored kind; absent for a type outside 1 to 6.
std::optional<TokenKind> kind_of_wire_type(std::uint8_t wire_type);

inline constexpr std::uint8_t kTokenVersion = 1;
inline constexpr std::size_t kHeaderSize = 42;
inline constexpr std::int64_t kNeverExpires = INT64_MAX;
inline constexpr std::uint32_t kFlagPushOption = 2;
inline constexpr std::uint32_t kFlagNoBearer = 4;
inline constexpr std::size_t kAuthenticationTokenSize = 171;

class Token {
 public:
  // Checks only the version (byte 0) and the wire type (byte 1): TokenVersionInvalid,
  // TokenTypeInvalid. An empty buffer has no version; a one-byte buffer no type.
  static Result<Token> decode(ByteView bytes);

  // The 33-byte push key of a push token; TokenEncodingInvalid when the bytes are too short
  // for the sealed-payload length or for the key after it.
  static Result<Bytes> push_key_bytes(ByteView push_token);

  TokenKind kind() const { return kind_; }
  const Bytes& bytes() const { return bytes_; }
  Bytes encode() const { return bytes_; }

  // Fields of the common header; absent when the token is shorter than the header.
  std::optional<std::uint32_t> flags() const;
  std::optional<std::int64_t> issued() const;
  std::optional<std::int64_t> expires() const;

  friend bool operator==(const Token&, const Token&) = default;

 private:
  Token(TokenKind kind, Bytes bytes) : kind_(kind), bytes_(std::move(bytes)) {}
  TokenKind kind_;
  Bytes bytes_;
};

struct AuthenticationTokens {
  Bytes authentication;                 // empty when the authenticator holds no key pair
  std::optional<Bytes> identity_token;  // a copy of the registration token, when held
};

// A 30-second authentication token over SHA3-256 of `payload`, issued now (network clock).
// Fails only when the held key pair is malformed (KeyPairDataIncorrectLength).
Result<AuthenticationTokens> issue_authentication_token(const Authenticator& authenticator, ByteView payload);

// Keys must be 33-byte public keys and the issuer a well-formed pair; otherwise
// KeyPairPublicKeyInvalidLength / KeyPairDataIncorrectLength and nothing is issued.
Result<Bytes> issue_bearer_token(const keypair::SigningKeyPair& issuer, std::optional<ByteView> bearer,
                                 std::int64_t issued, std::int64_t expires);
Result<Bytes> issue_subscription_token(const keypair::SigningKeyPair& issuer, ByteView subscriber,
                                       std::int64_t issued);
// Seals `payload` to `recipient` (an exchange public key). A sealed payload above 65,535
// bytes cannot be represented and gives TokenEncodingInvalid.
Result<Bytes> issue_push_token(const keypair::SigningKeyPair& issuer, std::optional<ByteView> bearer,
                               ByteView recipient, ByteView push_key, std::int64_t issued, std::int64_t expires,
                               bool option, ByteView payload);

}  // namespace vumo::core::token
