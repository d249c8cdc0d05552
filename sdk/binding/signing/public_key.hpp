#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vumo.h>

#include "internal/handle.hpp"
#include "keypair/public_key.hpp"

namespace vumo::binding::signing {

class PublicKey : public internal::Wrapper<vumo_signing_public_key, vumo_signing_public_key_destroy>, public keypair::PublicKey {
 public:
  using Wrapper::Wrapper;

  binding::Bytes Bytes() const override;
  std::string String() const override;
  keypair::KeyType Type() const override;
  // True exactly when both keys hold the same bytes, the type byte included.
  bool Matches(const PublicKey& target) const;
};

// The key of a 66-character hexadecimal text (either case) whose first byte is 00; none for
// any other text.
std::optional<PublicKey> FromAddress(std::string_view text);

inline PublicKey newSigningPublicKey(vumo_signing_public_key* handle) { return PublicKey(internal::adopt, handle); }
inline vumo_signing_public_key* signingPublicKeyPtr(const PublicKey& value) { return value.native(); }

// A new key for each element of a borrowed collection, in its order; the caller keeps and
// releases the collection.
std::vector<PublicKey> fromSigningPublicKeyCollection(const vumo_collection_signing_public_key* collection);

}  // namespace vumo::binding::signing
