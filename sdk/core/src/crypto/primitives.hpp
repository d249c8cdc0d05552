#pragma once

// The one place the core reaches hash, MAC, KDF, AEAD and random primitives.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vumo::core::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 32> sha3_256(ByteView data);
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);

// RFC 5869 with SHA-256. `expand` returns absent when `length` exceeds 255 * 32.
std::array<std::uint8_t, 32> hkdf_sha256_extract(ByteView salt, ByteView input_key_material);
std::optional<Bytes> hkdf_sha256_expand(ByteView pseudo_random_key, ByteView info, std::size_t length);

// AES-GCM with a 16-byte tag appended to the ciphertext. The key selects AES-128 (16 bytes)
// or AES-256 (32 bytes); any other key length, or a nonce that is not 12 bytes, gives absent.
std::optional<Bytes> aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data);
// Absent when the key or nonce length is wrong, the input is shorter than the tag, or the
// tag does not authenticate.
std::optional<Bytes> aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag,
                                     ByteView associated_data);

// Cryptographically secure random bytes (libsodium).
Bytes random_bytes(std::size_t length);
void random_fill(std::span<std::uint8_t> out);

// Comparison whose time does not depend on where the inputs differ.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace vumo::core::crypto
