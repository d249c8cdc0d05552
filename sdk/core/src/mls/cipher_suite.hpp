#pragma once

// Cipher suite 0x0001, MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, and the labelled
// operations RFC 9420 §5 builds on it.

#include <cstdint>
#include <string_view>

#include "mls/codec.hpp"
#include "mls/hpke.hpp"

namespace vumo::core::mls {

constexpr std::uint16_t cipher_suite_id = 0x0001;
constexpr std::size_t hash_length = 32;
constexpr std::size_t aead_key_length = 16;
constexpr std::size_t aead_nonce_length = 12;

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  template <class S>
  void fields(S& s) {
    s(kem_output);
    s(ciphertext);
  }
};

struct SignatureKeyPair {
  Bytes private_key;  // 32-byte Ed25519 seed
  Bytes public_key;   // 32 bytes
  // libsodium's signing key, the seed followed by the public key derived from it, made once
  // when the pair is built from its seed so that a signature does not derive it again. A pair
  // assembled field by field leaves it empty and pays the derivation on every signature.
  Bytes expanded_private_key = {};
};

namespace suite {

Bytes hash(ByteView data);
Bytes mac(ByteView key, ByteView data);
Bytes extract(ByteView salt, ByteView input_key_material);
Bytes expand(ByteView secret, ByteView info, std::size_t length);
Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length);
Bytes derive_secret(ByteView secret, std::string_view label);
Bytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length);
Bytes ref_hash(std::string_view label, ByteView value);

Bytes aead_seal(ByteView key, ByteView nonce, ByteView associated_data, ByteView plaintext);
Bytes aead_open(ByteView key, ByteView nonce, ByteView associated_data, ByteView ciphertext);

SignatureKeyPair signature_key_pair_from_seed(ByteView seed);
SignatureKeyPair generate_signature_key_pair();
Bytes sign_with_label(ByteView private_key, std::string_view label, ByteView content);
Bytes sign_with_label(const SignatureKeyPair& signer, std::string_view label, ByteView content);
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature);

HpkeCiphertext encrypt_with_label(ByteView public_key, std::string_view label, ByteView context, ByteView plaintext);
Bytes decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                         const HpkeCiphertext& ciphertext);

}  // namespace suite
}  // namespace vumo::core::mls
