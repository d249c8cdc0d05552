/*
 * Works out the addresses a token is filed under by reading them at offsets fixed by its wire
 * type, and builds the plaintext that a push token seals. filing_of maps the type byte first; each
 * case then checks the length before key_at or without_bearer index into the token, as neither
 * checks bounds itself. The offsets mirror those the issuing functions in token.cpp write, so both
 * must change together.
 */
#include "token/filing.hpp"

#include <optional>

namespace vumo::core::token {

namespace {

constexpr std::size_t kKey = keypair::kPublicKeySize;
constexpr std::size_t kSealedLengthAt = kHeaderSize;
constexpr std::size_t kMaxSealed = 0xffff;

Bytes key_at(ByteView token, std::size_t at) {
  return Bytes(token.begin() + static_cast<std::ptrdiff_t>(at), token.begin() + static_cast<std::ptrdiff_t>(at + kKey));
}

Bytes copy(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Reads the little-endian flags at bytes 2 to 5, so the caller must already have checked the
// length. A first flag byte of 4 means no bearer.
bool without_bearer(ByteView token) {
  const std::uint32_t flags = static_cast<std::uint32_t>(token[2]) | static_cast<std::uint32_t>(token[3]) << 8 |
                              static_cast<std::uint32_t>(token[4]) << 16 | static_cast<std::uint32_t>(token[5]) << 24;
  return (flags & kFlagNoBearer) != 0;
}

}  // namespace

Result<Filing> filing_of(ByteView token, ByteView from_address, ByteView to_address, ByteView for_address) {
  if (token.size() < 2) return fail(SdkErrorKind::TokenEncodingInvalid);
  const auto kind = kind_of_wire_type(token[1]);
  if (!kind) return fail(SdkErrorKind::TokenTypeInvalid);
  // The length every address below needs; checked before any of them is read.
  auto needs = [&](std::size_t length) { return token.size() >= length; };
  Filing filing;
  filing.kind = *kind;
  switch (static_cast<WireType>(token[1])) {
    case WireType::Authentication:
      // The signer's key follows the 42-byte header and a 32-byte digest: 42 + 32 = 74.
      if (!needs(74 + kKey)) return fail(SdkErrorKind::TokenEncodingInvalid);
      filing.from_address = key_at(token, 74);
      filing.to_address = copy(to_address);
      break;
    case WireType::Bearer:
      // 75 bytes cover the flags and the one key of the shorter layout. The two-key layout needs
      // 108, which can be demanded only after the flags have shown it.
      if (!needs(kHeaderSize + kKey)) return fail(SdkErrorKind::TokenEncodingInvalid);
      if (without_bearer(token)) {
        filing.from_address = key_at(token, 42);
        filing.to_address = copy(to_address);
      } else {
        if (!needs(75 + kKey)) return fail(SdkErrorKind::TokenEncodingInvalid);
        filing.from_address = key_at(token, 75);
        filing.to_address = key_at(token, 42);
      }
      break;
    case WireType::Push: {
      if (!needs(kSealedLengthAt + 2)) return fail(SdkErrorKind::TokenEncodingInvalid);
      const std::size_t sealed = static_cast<std::size_t>(token[kSealedLengthAt]) |
                                 static_cast<std::size_t>(token[kSealedLengthAt + 1]) << 8;
      // 77 is the 44 bytes up to the sealed data plus the 33-byte push key after it. With 100
      // sealed bytes the next key starts at 177, so the token needs 210 bytes, or 243 with a
      // bearer.
      const std::size_t bearer_at = 77 + sealed;
      if (!needs(bearer_at + kKey)) return fail(SdkErrorKind::TokenEncodingInvalid);
      if (without_bearer(token)) {
        filing.from_address = key_at(token, bearer_at);
        filing.to_address = copy(to_address);
      } else {
        if (!needs(bearer_at + 2 * kKey)) return fail(SdkErrorKind::TokenEncodingInvalid);
        filing.from_address = key_at(token, bearer_at + kKey);
        filing.to_address = key_at(token, bearer_at);
      }
      break;
    }
    case WireType::Subscription:
      if (!needs(75 + kKey)) return fail(SdkErrorKind::TokenEncodingInvalid);
      filing.from_address = key_at(token, 75);
      filing.to_address = key_at(token, 42);
      break;
    case WireType::Presented:
      filing.from_address = copy(from_address);
      filing.to_address = copy(to_address);
      break;
    case WireType::Registration:
      if (!needs(108 + kKey)) return fail(SdkErrorKind::TokenEncodingInvalid);
      filing.from_address = key_at(token, 108);
      filing.to_address = key_at(token, 75);
      filing.for_address = key_at(token, 42);
      filing.required_keypair = filing.to_address;
      // Returns early so that the caller's for_address does not overwrite the one read from the
      // token.
      return filing;
  }
  filing.for_address = copy(for_address);
  return filing;
}

Result<Bytes> push_registration_payload(PushPlatform platform, ByteView address, ByteView device_token) {
  // The same limit as in issue_push_token, so a payload accepted here is not refused there for its
  // size.
  if (1 + address.size() + device_token.size() > kMaxSealed - keypair::kSealOverhead) {
    return fail(SdkErrorKind::TokenEncodingInvalid);
  }
  Bytes payload;
  payload.reserve(1 + address.size() + device_token.size());
  payload.push_back(static_cast<std::uint8_t>(platform));
  payload.insert(payload.end(), address.begin(), address.end());
  payload.insert(payload.end(), device_token.begin(), device_token.end());
  return payload;
}

}  // namespace vumo::core::token
