/*
 * Offers file encryption and decryption, SHA3-256 hashing and random bytes to C callers. The file
 * functions turn both paths into checked text, let the core do the work and map a core error to a
 * status. A key record of fixed size links the two directions: encryption writes it and decryption
 * needs it back. Results go into memory the caller supplies, and only vumo_crypto_random_bytes is
 * told its size, so the other output buffers must be large enough beforehand.
 */
#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "crypto/file_encryption.hpp"
#include "crypto/primitives.hpp"
#include "log/log.hpp"
#include "records/text_arguments.hpp"
#include "status/conversion.hpp"
#include "vumo.h"

namespace {

namespace aead = vumo::core::crypto::aead;

// Both paths as UTF-8 text, or the warning and status of the first that is not.
std::optional<vumo_status> check_paths(const char* source, const char* destination, std::string& source_text,
                                       std::string& destination_text) {
  const auto checked_source = vumo::interface::utf8_argument(source);
  if (!checked_source) {
    vumo::core::log::write(vumo::core::log::Level::Warn, "vumo_sdk::crypto",
                           "source path invalid: invalid utf-8 sequence");
    return STATUS_PARAMETER_INVALID_UTF8;
  }
  const auto checked_destination = vumo::interface::utf8_argument(destination);
  if (!checked_destination) {
    vumo::core::log::write(vumo::core::log::Level::Warn, "vumo_sdk::crypto",
                           "destination path invalid: invalid utf-8 sequence");
    return STATUS_PARAMETER_INVALID_UTF8;
  }
  // Assigned only once both paths have passed, so a refusal leaves both output strings untouched.
  source_text = *checked_source;
  destination_text = *checked_destination;
  // An empty result means success; callers return early when a status is present.
  return std::nullopt;
}

}  // namespace

extern "C" {

// The number of bytes a caller must reserve for `key_record`; decryption reads the same number.
VUMO_EXPORT size_t vumo_crypto_aes_gcm_encrypt_file_key_length(void) { return aead::kFileKeyRecordSize; }

VUMO_EXPORT vumo_status vumo_crypto_aes_gcm_encrypt_file(const char* source_path, const char* destination_path,
                                                         uint8_t* key_record) {
  std::string source;
  std::string destination;
  if (auto status = check_paths(source_path, destination_path, source, destination)) return *status;
  auto record = aead::encrypt_file(source, destination);
  if (!record) return vumo::interface::error_to_status(std::move(record.error()));
  // Reached only on success, so a failed encryption leaves the caller's record unchanged.
  std::copy(record->begin(), record->end(), key_record);
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_crypto_aes_gcm_decrypt_file(const char* source_path, const char* destination_path,
                                                         const uint8_t* key_record) {
  std::string source;
  std::string destination;
  if (auto status = check_paths(source_path, destination_path, source, destination)) return *status;
  auto done = aead::decrypt_file(source, destination, std::span<const uint8_t, aead::kFileKeyRecordSize>(
                                                          key_record, aead::kFileKeyRecordSize));
  if (!done) return vumo::interface::error_to_status(std::move(done.error()));
  return STATUS_OK;
}

// `digest` needs room for 32 bytes, the size of a SHA3-256 hash.
VUMO_EXPORT void vumo_crypto_sha3_256(const uint8_t* data, size_t len, uint8_t* digest) {
  const auto hash = vumo::core::crypto::sha3_256(std::span<const uint8_t>(data, len));
  std::copy(hash.begin(), hash.end(), digest);
}

VUMO_EXPORT void vumo_crypto_random_id(uint8_t* buffer) {
  // An id is 20 random bytes, which `buffer` must be able to hold.
  vumo::core::crypto::random_fill(std::span<uint8_t>(buffer, 20));
}

VUMO_EXPORT void vumo_crypto_random_bytes(uint8_t* buffer, size_t len) {
  vumo::core::crypto::random_fill(std::span<uint8_t>(buffer, len));
}

}  // extern "C"
