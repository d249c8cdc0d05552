/*
 * Builds, signs and decodes tokens. The issuing functions check their keys, let start allocate the
 * final size and write the header, fill the body at fixed offsets and call sign_tail last, because
 * a byte changed after signing would break the signature. Decoding looks at version and type
 * alone, so the header accessors and push_key_bytes check lengths themselves.
 */
#include "token/token.hpp"

#include "crypto/primitives.hpp"
#include "time/ntp.hpp"

namespace vumo::core::token {
namespace {

constexpr std::size_t kKey = keypair::kPublicKeySize;
constexpr std::size_t kSignature = keypair::kSignatureSize;
constexpr std::size_t kMaxSealed = 0xffff;

// Writes the lowest byte first: 0x0102 in two bytes becomes 02 01. The buffer must already reach
// at + size, since nothing here grows it.
void put_le(Bytes& out, std::size_t at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(ByteView in, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  // Widened before the shift, because a byte would otherwise be promoted to int, where a shift by
  // 32 or more is undefined.
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
  return value;
}

void put_bytes(Bytes& out, std::size_t at, ByteView bytes) { std::copy(bytes.begin(), bytes.end(), out.begin() + at); }

Result<void> check_issuer(const keypair::SigningKeyPair& issuer) {
  if (issuer.public_key.size() != kKey || issuer.secret_key.size() != keypair::kSigningSecretKeySize) {
    return fail(SdkErrorKind::KeyPairDataIncorrectLength);
  }
  return {};
}

// Zero-filled token of `size` bytes with the common header written.
Bytes start(std::size_t size, WireType type, std::uint32_t flags, std::int64_t issued, std::int64_t expires) {
  Bytes out(size, 0);
  out[0] = kTokenVersion;
  out[1] = static_cast<std::uint8_t>(type);
  put_le(out, 2, flags, 4);
  // Fills bytes 6 to 25, so two tokens with equal keys and times still differ.
  crypto::random_fill(std::span<std::uint8_t>(out.data() + 6, 20));
  put_le(out, 26, static_cast<std::uint64_t>(issued), 8);
  put_le(out, 34, static_cast<std::uint64_t>(expires), 8);
  return out;
}

// Signs every byte before the trailing signature and writes it there.
Result<void> sign_tail(Bytes& token, const keypair::SigningKeyPair& issuer) {
  // The token must be at least 64 bytes long, or this subtraction wraps around; the smallest size
  // issued here is 139.
  const std::size_t signed_length = token.size() - kSignature;
  const auto signature = issuer.sign(ByteView(token.data(), signed_length));
  if (!signature) return std::unexpected(signature.error());
  put_bytes(token, signed_length, *signature);
  return {};
}

}  // namespace

// Bearer and push trade places between the two numberings: wire type 2 is stored as 2, but wire
// type 3 as 1. Subtracting one would therefore misfile both.
std::optional<TokenKind> kind_of_wire_type(std::uint8_t wire_type) {
  switch (wire_type) {
    case 1: return TokenKind::Authentication;
    case 2: return TokenKind::Bearer;
    case 3: return TokenKind::Push;
    case 4: return TokenKind::Subscription;
    case 5: return TokenKind::Presented;
    case 6: return TokenKind::Registration;
    default: return std::nullopt;
  }
}

Result<Token> Token::decode(ByteView bytes) {
  if (bytes.empty() || bytes[0] != kTokenVersion) return fail(SdkErrorKind::TokenVersionInvalid);
  if (bytes.size() < 2) return fail(SdkErrorKind::TokenTypeInvalid);
  const auto kind = kind_of_wire_type(bytes[1]);
  if (!kind) return fail(SdkErrorKind::TokenTypeInvalid);
  return Token(*kind, Bytes(bytes.begin(), bytes.end()));
}

Result<Bytes> Token::push_key_bytes(ByteView push_token) {
  if (push_token.size() < 44) return fail(SdkErrorKind::TokenEncodingInvalid);
  const std::size_t sealed_length = get_le(push_token, 42, 2);
  // The length has 16 bits, so the sum cannot overflow. With 100 sealed bytes the key is at 144
  // and the token must have 177 bytes.
  const std::size_t at = 44 + sealed_length;
  if (push_token.size() < at + kKey) return fail(SdkErrorKind::TokenEncodingInvalid);
  return Bytes(push_token.begin() + static_cast<std::ptrdiff_t>(at),
               push_token.begin() + static_cast<std::ptrdiff_t>(at + kKey));
}

std::optional<std::uint32_t> Token::flags() const {
  if (bytes_.size() < kHeaderSize) return std::nullopt;
  return static_cast<std::uint32_t>(get_le(bytes_, 2, 4));
}

std::optional<std::int64_t> Token::issued() const {
  if (bytes_.size() < kHeaderSize) return std::nullopt;
  return static_cast<std::int64_t>(get_le(bytes_, 26, 8));
}

std::optional<std::int64_t> Token::expires() const {
  if (bytes_.size() < kHeaderSize) return std::nullopt;
  // Casting back to the signed type restores the value start was given, kNeverExpires included.
  return static_cast<std::int64_t>(get_le(bytes_, 34, 8));
}

Result<AuthenticationTokens> issue_authentication_token(const Authenticator& authenticator, ByteView payload) {
  AuthenticationTokens out;
  // Copied before the key pair is looked at, so the caller gets the identity token even when there
  // is no pair to sign with.
  if (auto registration = authenticator.registration_token()) out.identity_token = *registration;
  // Holding this pointer keeps one pair alive for the whole call: a set_keypair on another thread
  // cannot make the embedded public key and the signature come from different pairs.
  const auto pair = authenticator.keypair();
  if (!pair) return out;
  if (auto ok = check_issuer(*pair); !ok) return std::unexpected(ok.error());

  const std::int64_t issued = time::ntp::network_now_unix_seconds();
  // The 171 bytes are header 42, digest 32, public key 33 and signature 64.
  Bytes token = start(kAuthenticationTokenSize, WireType::Authentication, 0, issued, issued + 30);
  put_bytes(token, 42, crypto::sha3_256(payload));
  put_bytes(token, 74, pair->public_key);
  if (auto ok = sign_tail(token, *pair); !ok) return std::unexpected(ok.error());
  out.authentication = std::move(token);
  return out;
}

Result<Bytes> issue_bearer_token(const keypair::SigningKeyPair& issuer, std::optional<ByteView> bearer,
                                 std::int64_t issued, std::int64_t expires) {
  if (auto ok = check_issuer(issuer); !ok) return std::unexpected(ok.error());
  // A bearer that is present but empty is an error, not a request for a token without one.
  if (bearer && bearer->size() != kKey) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  if (bearer) {
    // Two keys: 42 + 33 + 33 + 64 = 172.
    Bytes token = start(172, WireType::Bearer, 0, issued, expires);
    put_bytes(token, 42, *bearer);
    put_bytes(token, 75, issuer.public_key);
    if (auto ok = sign_tail(token, issuer); !ok) return std::unexpected(ok.error());
    return token;
  }
  // One key fewer gives 139. The flag tells readers that the key at 42 is the issuer's, not a
  // bearer's.
  Bytes token = start(139, WireType::Bearer, kFlagNoBearer, issued, expires);
  put_bytes(token, 42, issuer.public_key);
  if (auto ok = sign_tail(token, issuer); !ok) return std::unexpected(ok.error());
  return token;
}

Result<Bytes> issue_subscription_token(const keypair::SigningKeyPair& issuer, ByteView subscriber,
                                       std::int64_t issued) {
  if (auto ok = check_issuer(issuer); !ok) return std::unexpected(ok.error());
  if (subscriber.size() != kKey) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  // Same layout as a bearer token that names a bearer; the wire type is what tells them apart.
  Bytes token = start(172, WireType::Subscription, 0, issued, kNeverExpires);
  put_bytes(token, 42, subscriber);
  put_bytes(token, 75, issuer.public_key);
  if (auto ok = sign_tail(token, issuer); !ok) return std::unexpected(ok.error());
  return token;
}

Result<Bytes> issue_push_token(const keypair::SigningKeyPair& issuer, std::optional<ByteView> bearer,
                               ByteView recipient, ByteView push_key, std::int64_t issued, std::int64_t expires,
                               bool option, ByteView payload) {
  if (auto ok = check_issuer(issuer); !ok) return std::unexpected(ok.error());
  if ((bearer && bearer->size() != kKey) || push_key.size() != kKey) {
    return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  }
  // Checked before sealing so that the sealed length fits the two-byte field written below.
  if (payload.size() > kMaxSealed - keypair::kSealOverhead) return fail(SdkErrorKind::TokenEncodingInvalid);
  auto recipient_key = keypair::ExchangePublicKey::from_bytes(recipient);
  if (!recipient_key) return std::unexpected(recipient_key.error());
  auto sealed = recipient_key->seal_anonymous(payload);
  if (!sealed) return std::unexpected(sealed.error());
  const std::size_t l = sealed->size();

  // 207 is header 42, length 2, three 33-byte keys and signature 64; without a bearer one key
  // drops out. For l = 100 with a bearer the size is 307: push key at 144, bearer at 177, issuer
  // at 210, signature at 243.
  const std::size_t size = (bearer ? 207 : 174) + l;
  // The option is recorded only when there is a bearer; without one it has no effect.
  const std::uint32_t flags = bearer ? (option ? kFlagPushOption : 0) : kFlagNoBearer;
  Bytes token = start(size, WireType::Push, flags, issued, expires);
  put_le(token, 42, l, 2);
  put_bytes(token, 44, *sealed);
  put_bytes(token, 44 + l, push_key);
  if (bearer) {
    put_bytes(token, 77 + l, *bearer);
    put_bytes(token, 110 + l, issuer.public_key);
  } else {
    put_bytes(token, 77 + l, issuer.public_key);
  }
  if (auto ok = sign_tail(token, issuer); !ok) return std::unexpected(ok.error());
  return token;
}

}  // namespace vumo::core::token
