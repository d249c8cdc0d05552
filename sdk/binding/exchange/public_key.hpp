#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::exchange {

class PublicKey : public internal::Wrapper<vumo_exchange_public_key, vumo_exchange_public_key_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline PublicKey newExchangePublicKey(vumo_exchange_public_key* handle) { return PublicKey(internal::adopt, handle); }
inline vumo_exchange_public_key* exchangePublicKeyPtr(const PublicKey& value) { return value.native(); }

}  // namespace vumo::binding::exchange
