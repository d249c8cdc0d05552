#pragma once

// The registration token (wire type 6) the network issues for a registered signing key:
// the common header, then three 33-byte addresses (the subject the token is for, the
// registered key, the issuer) and the issuer's 64-byte Ed25519 signature over everything
// before it.

#include <cstddef>

#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"
#include "token/token.hpp"

namespace vumo::core::token {

inline constexpr std::size_t kRegistrationForAt = 42;
inline constexpr std::size_t kRegistrationToAt = 75;
inline constexpr std::size_t kRegistrationFromAt = 108;
inline constexpr std::size_t kRegistrationSignatureAt = kRegistrationFromAt + keypair::kPublicKeySize;
inline constexpr std::size_t kRegistrationTokenSize = kRegistrationSignatureAt + keypair::kSignatureSize;

struct RegistrationAddresses {
  Bytes for_address;   // the subject: whom the token is for
  Bytes to_address;    // the registered key
  Bytes from_address;  // the issuer
};

// Checks a registration token before anything trusts it: TokenTypeInvalid for another kind,
// TokenEncodingInvalid when it is too short for its addresses and signature,
// TokenBearerMismatch when it registers another key than `registered_key`,
// TokenSignatureInvalid when its trailing signature does not verify under its issuer's key.
// Nothing tells the SDK which issuer the network uses, so the issuer itself is not judged.
Result<RegistrationAddresses> check_registration_token(const Token& token, ByteView registered_key);

}  // namespace vumo::core::token
