/*
 * Wraps an exchange key handle and also implements the abstract keypair::PublicKey, so that code
 * holding just a base pointer can encode the key or ask its type.
 */
#pragma once

#include <string>

#include <vumo.h>

#include "internal/handle.hpp"
#include "keypair/public_key.hpp"

namespace vumo::binding::exchange {

class PublicKey : public internal::Wrapper<vumo_exchange_public_key, vumo_exchange_public_key_destroy>, public keypair::PublicKey {
 public:
  using Wrapper::Wrapper;

  binding::Bytes Bytes() const override;
  std::string String() const override;
  keypair::KeyType Type() const override;
};

inline PublicKey newExchangePublicKey(vumo_exchange_public_key* handle) { return PublicKey(internal::adopt, handle); }
// Lends the wrapper's own handle, which must not be used after value is gone.
inline vumo_exchange_public_key* exchangePublicKeyPtr(const PublicKey& value) { return value.native(); }

}  // namespace vumo::binding::exchange
