#pragma once

// Objects are stored on the object store only encrypted: AES-256-GCM under a fresh key per
// object, named by the SHA3-256 of the ciphertext. The key travels inside end-to-end
// encrypted messages as the 44-byte object key: 12-byte nonce followed by the 32-byte key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/sdk_error.hpp"

namespace vumo::core::crypto::aead {

inline constexpr std::size_t kObjectKeySize = 44;
inline constexpr std::size_t kObjectNonceSize = 12;
// What a ciphertext holds beyond its plaintext: the AES-GCM tag at its end.
inline constexpr std::size_t kObjectTagSize = 16;

struct Object {
  std::string mime_type;
  std::optional<std::vector<std::uint8_t>> id;    // SHA3-256 of the ciphertext, once encrypted
  std::vector<std::uint8_t> hash;                 // SHA3-256 of the plaintext
  std::optional<std::vector<std::uint8_t>> key;   // the 44-byte object key, once encrypted
  std::optional<std::vector<std::uint8_t>> data;  // absent until a referenced object is downloaded
};

// Encrypts the object's data under a fresh key and returns ciphertext followed by the tag;
// sets the object's id and key. ObjectDataInvalid without data, or with more data than
// AES-GCM can encrypt under one nonce.
Result<std::vector<std::uint8_t>> encrypt_object(Object& object);

// CryptoAEADDecryptFailed for an empty ciphertext, a key that is not 44 bytes, a ciphertext
// shorter than the tag, or one that does not authenticate.
Result<std::vector<std::uint8_t>> decrypt_object(std::span<const std::uint8_t> ciphertext,
                                                 std::span<const std::uint8_t> object_key);

}  // namespace vumo::core::crypto::aead
