/*
 * Encodes an exchange public key as bytes or text by handing this key type's C functions to the
 * shared key helpers, and reports its type.
 */
#include "exchange/public_key.hpp"

#include "keypair/conversion.hpp"

namespace vumo::binding::exchange {

binding::Bytes PublicKey::Bytes() const {
  return keypair::detail::keyBytes(native(), &vumo_exchange_public_key_encode, &vumo_exchange_public_key_as_bytes,
                                   nullptr);
}

std::string PublicKey::String() const {
  return keypair::detail::encodeKey(native(), &vumo_exchange_public_key_encode);
}

keypair::KeyType PublicKey::Type() const { return keypair::KeyTypeExchange; }

}  // namespace vumo::binding::exchange
