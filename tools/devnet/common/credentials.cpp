/*
 * Checks authentication tokens and issues registration tokens, both flat byte buffers with fields
 * at fixed offsets and little-endian times. The two kinds share the header layout, so kExpiresAt
 * serves both. Checking goes from the cheap tests to the signature and stops at the first failure,
 * whose reason it returns.
 */
#include "common/credentials.hpp"

#include <algorithm>

#include "crypto/primitives.hpp"
#include "keypair/keypair.hpp"
#include "token/registration.hpp"
#include "token/token.hpp"

namespace vumo::devnet {
namespace {

// Layout of an authentication token: the common header (version, type, flags, random id,
// issued, expires), the payload digest, the signer's key, then the signature over all before.
constexpr std::size_t kExpiresAt = 34;
constexpr std::size_t kDigestAt = 42;
constexpr std::size_t kSignerAt = 74;
// The signer's key fills the bytes from 74 up to here, 107 - 74 = 33 of them.
constexpr std::size_t kSignatureAt = 107;

std::int64_t read_le64(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t value = 0;
  // Byte i lands at bit 8 * i: 0x10, 0x27 and six zeros give 0x2710, which is 10000.
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return static_cast<std::int64_t>(value);
}

void write_le64(std::vector<std::uint8_t>& out, std::size_t at, std::int64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

}  // namespace

// An empty result means the token is accepted. That proves the holder of the key inside the token
// signed it for this payload, not that the key belongs to anyone in particular; the caller has to
// judge the key itself.
std::string check_authentication_token(std::span<const std::uint8_t> token, std::span<const std::uint8_t> payload,
                                       std::int64_t now_unix_seconds, bool* expired) {
  if (expired != nullptr) *expired = false;
  namespace token_format = core::token;
  // Must come first: the reads below use fixed offsets without checking bounds again.
  if (token.size() != token_format::kAuthenticationTokenSize) return "authentication token has the wrong size";
  if (token[0] != token_format::kTokenVersion ||
      token[1] != static_cast<std::uint8_t>(token_format::WireType::Authentication)) {
    return "not an authentication token";
  }
  if (read_le64(token, kExpiresAt) < now_unix_seconds) {
    // Raised before the digest and signature are looked at, so the flag says nothing about whether
    // those would hold. A token expiring exactly now is not expired.
    if (expired != nullptr) *expired = true;
    return "authentication token expired";
  }
  const auto digest = core::crypto::sha3_256(payload);
  if (!std::equal(digest.begin(), digest.end(), token.begin() + kDigestAt)) {
    return "authentication token is bound to other content";
  }
  // The signature covers the first 107 bytes, the signer's key and payload digest included, so
  // none of them can be swapped afterwards.
  if (!core::keypair::verify_signature(token.subspan(kSignerAt, kSignatureAt - kSignerAt), token.first(kSignatureAt),
                                       token.subspan(kSignatureAt))) {
    return "authentication token signature invalid";
  }
  return {};
}

// The result is a view into the token's own bytes and lives no longer than they do. No size is
// checked here, so the token must hold at least 107 bytes, as one that passed the check does.
std::span<const std::uint8_t> authentication_token_issuer(std::span<const std::uint8_t> token) {
  return token.subspan(kSignerAt, kSignatureAt - kSignerAt);
}

std::vector<std::uint8_t> issue_registration_token(const core::keypair::SigningKeyPair& issuer,
                                                   std::span<const std::uint8_t> subject,
                                                   std::span<const std::uint8_t> registered, std::int64_t issued,
                                                   std::int64_t expires) {
  namespace token_format = core::token;
  std::vector<std::uint8_t> token(token_format::kRegistrationTokenSize, 0);
  token[0] = token_format::kTokenVersion;
  token[1] = static_cast<std::uint8_t>(token_format::WireType::Registration);
  // The random id takes bytes 6 to 25, right before the issue time at 26. Bytes 2 to 5 keep the
  // zeros the buffer was filled with.
  core::crypto::random_fill(std::span<std::uint8_t>(token.data() + 6, 20));
  write_le64(token, 26, issued);
  write_le64(token, kExpiresAt, expires);
  std::copy(subject.begin(), subject.end(), token.begin() + token_format::kRegistrationForAt);
  std::copy(registered.begin(), registered.end(), token.begin() + token_format::kRegistrationToAt);
  std::copy(issuer.public_key.begin(), issuer.public_key.end(), token.begin() + token_format::kRegistrationFromAt);
  // Signing comes after every other field is written, because it covers all bytes before the
  // signature; a later change to them would invalidate it.
  const auto signature =
      issuer.sign(std::span<const std::uint8_t>(token.data(), token_format::kRegistrationSignatureAt));
  if (signature) std::copy(signature->begin(), signature->end(), token.begin() + token_format::kRegistrationSignatureAt);
  return token;
}

}  // namespace vumo::devnet
