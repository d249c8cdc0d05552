#include "signing/public_key.hpp"

#include <array>

#include "internal/defect.hpp"

namespace vumo::binding::signing {

namespace {
constexpr std::size_t kTextLength = 66;
constexpr std::size_t kByteLength = 33;
}  // namespace

binding::Bytes PublicKey::Bytes() const {
  binding::Bytes bytes(kByteLength, 0);
  if (vumo_signing_public_key_as_bytes(native(), bytes.data(), bytes.size()) != STATUS_OK) {
    internal::defect("invalid key conversion!");
  }
  return bytes;
}

std::string PublicKey::String() const {
  std::array<char, kTextLength> buffer{};
  if (const vumo_status code = vumo_signing_public_key_encode(native(), buffer.data(), buffer.size());
      code != STATUS_OK) {
    internal::defect(vumo_status_message(code));
  }
  return std::string(buffer.data(), buffer.size());
}

keypair::KeyType PublicKey::Type() const { return keypair::KeyTypeSigning; }

bool PublicKey::Matches(const PublicKey& target) const {
  return vumo_signing_public_key_matches(native(), target.native());
}

std::optional<PublicKey> FromAddress(std::string_view text) {
  vumo_signing_public_key* key = nullptr;
  if (vumo_signing_public_key_decode(&key, text.data(), text.size()) != STATUS_OK) return std::nullopt;
  return newSigningPublicKey(key);
}

std::vector<PublicKey> fromSigningPublicKeyCollection(const vumo_collection_signing_public_key* collection) {
  std::vector<PublicKey> keys;
  if (collection == nullptr) return keys;
  const std::size_t count = vumo_collection_signing_public_key_len(collection);
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (vumo_signing_public_key* key = vumo_collection_signing_public_key_at(collection, i)) {
      keys.push_back(newSigningPublicKey(key));
    }
  }
  return keys;
}

}  // namespace vumo::binding::signing
