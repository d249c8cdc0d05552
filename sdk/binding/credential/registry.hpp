#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::credential {

class TrustedIssuerRegistry : public internal::Wrapper<vumo_trusted_issuer_registry, vumo_trusted_issuer_registry_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline TrustedIssuerRegistry newTrustedIssuerRegistry(vumo_trusted_issuer_registry* handle) { return TrustedIssuerRegistry(internal::adopt, handle); }
inline vumo_trusted_issuer_registry* trustedIssuerRegistryPtr(const TrustedIssuerRegistry& value) { return value.native(); }

}  // namespace vumo::binding::credential
