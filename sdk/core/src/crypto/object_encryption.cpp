/*
 * Encrypts an object's data for storage and decrypts it again. Encryption draws a fresh key and
 * nonce, derives the object's id from the resulting ciphertext, and packs nonce and key into one
 * object key, which decryption splits at the same offset. Neither direction passes associated
 * data, and both must agree on that for the tag to verify.
 */
#include "crypto/object_encryption.hpp"

#include "crypto/primitives.hpp"

namespace vumo::core::crypto::aead {
namespace {
// AES-GCM's limit for one message under one nonce: 2^36 - 32 bytes.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;
}  // namespace

Result<std::vector<std::uint8_t>> encrypt_object(Object& object) {
  if (!object.data || object.data->size() > kMaxPlaintext) return fail(SdkErrorKind::ObjectDataInvalid);
  const Bytes key = random_bytes(32);
  const Bytes nonce = random_bytes(kObjectNonceSize);
  auto ciphertext = aes_gcm_encrypt(key, nonce, *object.data, {});
  if (!ciphertext) return fail(SdkErrorKind::ObjectDataInvalid);

  // The object is changed only from here on, so a failed encryption leaves its id and key as they
  // were.
  Bytes object_key;
  object_key.reserve(kObjectKeySize);
  object_key.insert(object_key.end(), nonce.begin(), nonce.end());
  object_key.insert(object_key.end(), key.begin(), key.end());
  const auto id = sha3_256(*ciphertext);
  object.id = Bytes(id.begin(), id.end());
  object.key = std::move(object_key);
  return std::move(*ciphertext);
}

Result<std::vector<std::uint8_t>> decrypt_object(std::span<const std::uint8_t> ciphertext,
                                                 std::span<const std::uint8_t> object_key) {
  // A ciphertext of exactly 16 bytes passes: it is what empty data encrypts to.
  if (ciphertext.empty() || object_key.size() != kObjectKeySize || ciphertext.size() < kObjectTagSize) {
    return fail(SdkErrorKind::CryptoAEADDecryptFailed);
  }
  auto plaintext = aes_gcm_decrypt(object_key.subspan(kObjectNonceSize), object_key.first(kObjectNonceSize),
                                   ciphertext, {});
  if (!plaintext) return fail(SdkErrorKind::CryptoAEADDecryptFailed);
  return std::move(*plaintext);
}

}  // namespace vumo::core::crypto::aead
