#pragma once

// Private to the identity package: the one place that tells the two key kinds apart.

#include "exchange/public_key.hpp"
#include "keypair/public_key.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::identity::detail {

// Hands the key's borrowed handle to the call for its concrete kind (never by Type(), which
// any implementation could answer); an absent key or another kind of object gives `fallback`
// and calls nothing.
template <class R, class OnSigning, class OnExchange>
R byKeyKind(const keypair::PublicKey* key, R fallback, OnSigning onSigning, OnExchange onExchange) {
  if (const auto* signingKey = dynamic_cast<const signing::PublicKey*>(key)) {
    return onSigning(signing::signingPublicKeyPtr(*signingKey));
  }
  if (const auto* exchangeKey = dynamic_cast<const exchange::PublicKey*>(key)) {
    return onExchange(exchange::exchangePublicKeyPtr(*exchangeKey));
  }
  return fallback;
}

}  // namespace vumo::binding::identity::detail
