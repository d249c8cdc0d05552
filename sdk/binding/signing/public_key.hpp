#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::signing {

class PublicKey : public internal::Wrapper<vumo_signing_public_key, vumo_signing_public_key_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline PublicKey newSigningPublicKey(vumo_signing_public_key* handle) { return PublicKey(internal::adopt, handle); }
inline vumo_signing_public_key* signingPublicKeyPtr(const PublicKey& value) { return value.native(); }

}  // namespace vumo::binding::signing
