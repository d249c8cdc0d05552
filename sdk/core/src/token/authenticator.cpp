/*
 * Each setter builds a new immutable object, or a null pointer for an empty optional, and swaps it
 * in atomically, independently of the other.
 */
#include "token/authenticator.hpp"

namespace vumo::core::token {

void Authenticator::set_keypair(std::optional<keypair::SigningKeyPair> pair) {
  keypair_.store(pair ? std::make_shared<const keypair::SigningKeyPair>(std::move(*pair)) : nullptr);
}

void Authenticator::set_registration_token(std::optional<keypair::Bytes> token) {
  registration_token_.store(token ? std::make_shared<const keypair::Bytes>(std::move(*token)) : nullptr);
}

}  // namespace vumo::core::token
