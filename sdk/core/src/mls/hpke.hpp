#pragma once

// HPKE (RFC 9180) base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM: the
// only HPKE configuration MLS cipher suite 0x0001 uses.

#include "mls/codec.hpp"

namespace vumo::core::mls::hpke {

struct KeyPair {
  Bytes private_key;  // 32-byte X25519 scalar
  Bytes public_key;   // 32-byte X25519 point
};

// X25519; refuses a peer key that yields the all-zero shared secret.
Bytes x25519(ByteView private_key, ByteView public_key);
Bytes public_key_of(ByteView private_key);

KeyPair derive_key_pair(ByteView input_key_material);
KeyPair generate_key_pair();

struct Sealed {
  Bytes encapsulated_key;
  Bytes ciphertext;
};

Sealed seal_base(ByteView recipient_public_key, ByteView info, ByteView associated_data, ByteView plaintext);
// Same, with a chosen ephemeral key: only for reproducing published vectors.
Sealed seal_base_with_ephemeral(const KeyPair& ephemeral, ByteView recipient_public_key, ByteView info,
                                ByteView associated_data, ByteView plaintext);
Bytes open_base(ByteView encapsulated_key, ByteView recipient_private_key, ByteView info, ByteView associated_data,
                ByteView ciphertext);

}  // namespace vumo::core::mls::hpke
