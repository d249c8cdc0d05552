#pragma once

#include <cstdint>

#include <vumo.h>

#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::platform {

// The binding's own numbering, not the flat interface's vumo_platform_attestation_type.
enum class IntegrityType : std::int64_t {
  IntegrityTypeUnknown = 0,
  IntegrityTypeAndroidPlayIntegrity = 1,
  IntegrityTypeIosDeviceCheck = 2,
};

// The one mapping from the flat interface's attestation kind.
constexpr IntegrityType integrityTypeFromInterface(vumo_platform_attestation_type kind) {
  switch (kind) {
    case INTEGRITY_ANDROID_PLAY_INTEGRITY:
      return IntegrityType::IntegrityTypeAndroidPlayIntegrity;
    case INTEGRITY_IOS_DEVICE_CHECK:
      return IntegrityType::IntegrityTypeIosDeviceCheck;
  }
  return IntegrityType::IntegrityTypeUnknown;
}

// A mobile platform's integrity attestation that arrives with a message.
class Attestation : public internal::Wrapper<vumo_platform_attestation, vumo_platform_attestation_destroy> {
 public:
  using Wrapper::Wrapper;

  platform::IntegrityType IntegrityType() const;
  // A new key each call.
  signing::PublicKey ApplicationAddress() const;
  binding::Bytes IntegrityToken() const;
};

inline Attestation newAttestation(vumo_platform_attestation* handle) { return Attestation(internal::adopt, handle); }
inline vumo_platform_attestation* attestationPtr(const Attestation& value) { return value.native(); }

}  // namespace vumo::binding::platform
