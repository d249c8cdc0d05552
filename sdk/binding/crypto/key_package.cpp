/*
 * Reads the sender and recipient keys of MLS key packages and welcomes through the C interface and
 * wraps each returned pointer as a signing key.
 */
#include "crypto/key_package.hpp"

namespace vumo::binding::crypto {

signing::PublicKey KeyPackage::FromAddress() const {
  return signing::newSigningPublicKey(vumo_key_package_from_address(native()));
}

std::optional<signing::PublicKey> KeyPackage::ToAddress() const {
  vumo_signing_public_key* key = vumo_key_package_to_address(native());
  // Tested before wrapping, so that a missing recipient becomes an empty optional.
  if (key == nullptr) return std::nullopt;
  return signing::newSigningPublicKey(key);
}

signing::PublicKey Welcome::FromAddress() const {
  return signing::newSigningPublicKey(vumo_welcome_from_address(native()));
}

signing::PublicKey Welcome::ToAddress() const { return signing::newSigningPublicKey(vumo_welcome_to_address(native())); }

}  // namespace vumo::binding::crypto
