#pragma once

#include <cstdint>
#include <string>

#include "internal/convert.hpp"

namespace vumo::binding::keypair {

// 1 for a signing key, 2 for an exchange key: the binding's own numbering, not the flat
// interface's vumo_keypair_type.
using KeyType = std::uint8_t;
inline constexpr KeyType KeyTypeSigning = 1;
inline constexpr KeyType KeyTypeExchange = 2;

// Either kind of public key. Code that accepts one decides by the concrete kind of the
// object (signing::PublicKey or exchange::PublicKey), not by Type().
class PublicKey {
 public:
  virtual ~PublicKey() = default;
  // The 33 key bytes: the key-type byte, then 32 key bytes.
  virtual binding::Bytes Bytes() const = 0;
  // The 66-character lower-case hexadecimal text.
  virtual std::string String() const = 0;
  virtual KeyType Type() const = 0;

 protected:
  PublicKey() = default;
  PublicKey(const PublicKey&) = default;
  PublicKey& operator=(const PublicKey&) = default;
};

}  // namespace vumo::binding::keypair
