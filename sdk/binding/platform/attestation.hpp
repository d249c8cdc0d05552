#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::platform {

class Attestation : public internal::Wrapper<vumo_platform_attestation, vumo_platform_attestation_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Attestation newAttestation(vumo_platform_attestation* handle) { return Attestation(internal::adopt, handle); }
inline vumo_platform_attestation* attestationPtr(const Attestation& value) { return value.native(); }

}  // namespace vumo::binding::platform
