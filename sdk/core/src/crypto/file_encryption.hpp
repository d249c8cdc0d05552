#pragma once

// Whole-file encryption under a fresh AES-256-GCM key per file, streamed in chunks so that
// memory stays bounded by one chunk (the STREAM construction: a 7-byte nonce prefix, a 32-bit
// big-endian chunk counter and a last-chunk flag byte). The encrypted file has no header:
// 4096-byte plaintext chunks, each stored as ciphertext followed by its 16-byte tag, the last
// one (0 to 4095 bytes) flagged so that a file cut at a chunk boundary does not authenticate.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "error/sdk_error.hpp"

namespace vumo::core::crypto::aead {

inline constexpr std::size_t kFileNoncePrefixSize = 7;
inline constexpr std::size_t kFileKeySize = 32;
// The key record handed to the caller: nonce prefix followed by the key.
inline constexpr std::size_t kFileKeyRecordSize = kFileNoncePrefixSize + kFileKeySize;
inline constexpr std::size_t kFileChunkSize = 4096;
inline constexpr std::size_t kFileTagSize = 16;

using FileKeyRecord = std::array<std::uint8_t, kFileKeyRecordSize>;

// Encrypts `source` into `destination`, which must not exist yet (created with mode 0666
// before the umask). StorageCantOpen when either file cannot be opened or created;
// StorageIOError for a read, encryption or write failure, after which the destination keeps
// what was written. Each failure is logged at warn level under "vumo_sdk::crypto::aead".
Result<FileKeyRecord> encrypt_file(const std::string& source, const std::string& destination);

// Decrypts what encrypt_file wrote. The destination must not exist yet; it is created with
// mode 0600, because it receives plaintext, and removed again when decryption fails, so that
// no unauthenticated or partial plaintext is left behind. StorageCantOpen when either file
// cannot be opened or created; StorageIOError for a read or write failure, a chunk that does
// not authenticate, or a missing last chunk.
Result<void> decrypt_file(const std::string& source, const std::string& destination,
                          std::span<const std::uint8_t, kFileKeyRecordSize> key_record);

}  // namespace vumo::core::crypto::aead
