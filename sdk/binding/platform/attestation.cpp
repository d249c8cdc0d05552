/*
 * Reads the integrity kind, application key and token of an attestation through its native handle.
 */
#include "platform/attestation.hpp"

namespace vumo::binding::platform {

platform::IntegrityType Attestation::IntegrityType() const {
  return integrityTypeFromInterface(vumo_platform_attestation_integrity_type(native()));
}

signing::PublicKey Attestation::ApplicationAddress() const {
  return signing::newSigningPublicKey(vumo_platform_attestation_application_address(native()));
}

binding::Bytes Attestation::IntegrityToken() const {
  // Pointer and length come from separate calls on the same handle, so the token is copied as
  // counted bytes and needs no terminator.
  return internal::copyBytes(vumo_platform_attestation_integrity_token_buf(native()),
                             vumo_platform_attestation_integrity_token_len(native()));
}

}  // namespace vumo::binding::platform
