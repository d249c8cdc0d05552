/*
 * Extracts the three addresses of a registration token and returns them only once kind, length,
 * registered key and signature have passed, in that order. The length check must come before
 * address_at, which does no bounds check.
 */
#include "token/registration.hpp"

#include <algorithm>

namespace vumo::core::token {
namespace {

Bytes address_at(ByteView bytes, std::size_t at) {
  const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at);
  return Bytes(first, first + static_cast<std::ptrdiff_t>(keypair::kPublicKeySize));
}

}  // namespace

Result<RegistrationAddresses> check_registration_token(const Token& token, ByteView registered_key) {
  if (token.kind() != TokenKind::Registration) return fail(SdkErrorKind::TokenTypeInvalid);
  const ByteView bytes = token.bytes();
  if (bytes.size() < kRegistrationTokenSize) return fail(SdkErrorKind::TokenEncodingInvalid);
  RegistrationAddresses addresses{address_at(bytes, kRegistrationForAt), address_at(bytes, kRegistrationToAt),
                                  address_at(bytes, kRegistrationFromAt)};
  if (!std::ranges::equal(addresses.to_address, registered_key)) return fail(SdkErrorKind::TokenBearerMismatch);
  // Counted from the end, so extra bytes in a longer token fall under the signature too. At the
  // minimum of 205 bytes, 141 are signed.
  const std::size_t signed_length = bytes.size() - keypair::kSignatureSize;
  if (!keypair::verify_signature(addresses.from_address, bytes.first(signed_length),
                                 bytes.subspan(signed_length))) {
    return fail(SdkErrorKind::TokenSignatureInvalid);
  }
  return addresses;
}

}  // namespace vumo::core::token
