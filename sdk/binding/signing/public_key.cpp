/*
 * Implements the signing variant of the key interface on top of a native handle, with byte and
 * text conversion left to helpers shared through keypair::detail. Keys enter from address text or
 * from a borrowed collection, and both routes adopt the handle through newSigningPublicKey.
 */
#include "signing/public_key.hpp"

#include "keypair/conversion.hpp"

namespace vumo::binding::signing {

binding::Bytes PublicKey::Bytes() const {
  return keypair::detail::keyBytes(native(), &vumo_signing_public_key_encode, &vumo_signing_public_key_as_bytes,
                                   "invalid key conversion!");
}

std::string PublicKey::String() const {
  return keypair::detail::encodeKey(native(), &vumo_signing_public_key_encode);
}

keypair::KeyType PublicKey::Type() const { return keypair::KeyTypeSigning; }

bool PublicKey::Matches(const PublicKey& target) const {
  return vumo_signing_public_key_matches(native(), target.native());
}

std::optional<PublicKey> FromAddress(std::string_view text) {
  vumo_signing_public_key* key = nullptr;
  // The text is passed with its size, so it needs no terminator. Every failure status becomes an
  // empty optional and the reason is dropped.
  if (vumo_signing_public_key_decode(&key, text.data(), text.size()) != STATUS_OK) return std::nullopt;
  return newSigningPublicKey(key);
}

std::vector<PublicKey> fromSigningPublicKeyCollection(const vumo_collection_signing_public_key* collection) {
  std::vector<PublicKey> keys;
  if (collection == nullptr) return keys;
  const std::size_t count = vumo_collection_signing_public_key_len(collection);
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Null elements are left out, so the positions in the result can differ from those in the
    // collection.
    if (vumo_signing_public_key* key = vumo_collection_signing_public_key_at(collection, i)) {
      keys.push_back(newSigningPublicKey(key));
    }
  }
  return keys;
}

}  // namespace vumo::binding::signing
