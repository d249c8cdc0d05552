#include "records/records.hpp"

#include <algorithm>
#include <utility>

vumo_string_buffer* vumo::interface::string_buffer_from_text(std::string text) {
  if (text.find('\0') != std::string::npos) return nullptr;
  return new vumo_string_buffer{std::move(text)};
}

extern "C" {

VUMO_EXPORT const char* vumo_string_buffer_ptr(const vumo_string_buffer* buffer) { return buffer->text.c_str(); }

VUMO_EXPORT void vumo_string_buffer_destroy(vumo_string_buffer* buffer) {
  if (buffer == nullptr) return;
  vumo::interface::clear_text(buffer->text);
  delete buffer;
}

VUMO_EXPORT void vumo_reference_destroy(vumo_reference* reference) { delete reference; }

VUMO_EXPORT const uint8_t* vumo_reference_id(const vumo_reference* reference) { return reference->id.data(); }

VUMO_EXPORT void vumo_message_destroy(vumo_message* message) { delete message; }
VUMO_EXPORT void vumo_commit_destroy(vumo_commit* commit) { delete commit; }
VUMO_EXPORT void vumo_proposal_destroy(vumo_proposal* proposal) { delete proposal; }
VUMO_EXPORT void vumo_key_package_destroy(vumo_key_package* key_package) { delete key_package; }
VUMO_EXPORT void vumo_welcome_destroy(vumo_welcome* welcome) { delete welcome; }

VUMO_EXPORT const char* vumo_log_entry_args(const vumo_log_entry* entry) { return entry->text.c_str(); }
VUMO_EXPORT vumo_log_level vumo_log_entry_level(const vumo_log_entry* entry) { return entry->level; }
VUMO_EXPORT void vumo_log_entry_destroy(vumo_log_entry* entry) {
  if (entry == nullptr) return;
  vumo::interface::clear_text(entry->text);
  delete entry;
}

VUMO_EXPORT const uint8_t* vumo_integrity_request_hash_buf(const vumo_integrity_request* request) {
  return request->hash.data();
}
VUMO_EXPORT size_t vumo_integrity_request_hash_len(const vumo_integrity_request* request) {
  return request->hash.size();
}
VUMO_EXPORT void vumo_integrity_request_destroy(vumo_integrity_request* request) { delete request; }

namespace {

vumo_platform_attestation* make_attestation(vumo::core::transport::rpc::AttestationKind kind,
                                            const vumo_signing_public_key* address, const uint8_t* token,
                                            size_t token_len) {
  auto* made = new vumo_platform_attestation{};
  made->attestation.kind = kind;
  made->attestation.application = address->bytes;
  if (token_len > 0) made->attestation.token.assign(token, token + token_len);
  return made;
}

}  // namespace

VUMO_EXPORT vumo_platform_attestation* vumo_platform_attestation_play_integrity(
    const vumo_signing_public_key* application_address, const uint8_t* token, size_t token_len) {
  return make_attestation(vumo::core::transport::rpc::AttestationKind::PlayIntegrity, application_address, token,
                          token_len);
}

VUMO_EXPORT vumo_platform_attestation* vumo_platform_attestation_device_check(
    const vumo_signing_public_key* application_address, const uint8_t* token, size_t token_len) {
  return make_attestation(vumo::core::transport::rpc::AttestationKind::DeviceCheck, application_address, token,
                          token_len);
}

VUMO_EXPORT void vumo_platform_attestation_destroy(vumo_platform_attestation* attestation) { delete attestation; }

VUMO_EXPORT vumo_status vumo_signing_public_key_from_bytes(vumo_signing_public_key** out, const uint8_t* bytes,
                                                           size_t len) {
  // Anything of 32 bytes or fewer cannot hold a key-type byte and a key.
  if (len <= 32) return STATUS_INPUT_BUFFER_INSUFFICIENT;
  *out = new vumo_signing_public_key{vumo_bytes(bytes, bytes + len)};
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_signing_public_key_as_bytes(const vumo_signing_public_key* key, uint8_t* buffer,
                                                         size_t buffer_len) {
  if (buffer_len < key->bytes.size()) return STATUS_INPUT_BUFFER_INSUFFICIENT;
  std::copy(key->bytes.begin(), key->bytes.end(), buffer);
  return STATUS_OK;
}

VUMO_EXPORT void vumo_signing_public_key_destroy(vumo_signing_public_key* key) { delete key; }

VUMO_EXPORT size_t vumo_collection_signing_public_key_len(const vumo_collection_signing_public_key* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_signing_public_key* vumo_collection_signing_public_key_at(
    const vumo_collection_signing_public_key* collection, size_t index) {
  const vumo_bytes* key = collection->at(index);
  return key != nullptr ? new vumo_signing_public_key{*key} : nullptr;
}

VUMO_EXPORT void vumo_collection_signing_public_key_destroy(vumo_collection_signing_public_key* collection) {
  delete collection;
}

}  // extern "C"
