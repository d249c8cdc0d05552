/*
 * Makes text buffers for C callers, and reads and frees the records behind several other handles.
 * The text, id and hash readers return pointers into the record itself, so such a pointer is good
 * only until that record's destroy runs. Text buffers and log entries are blanked before they are
 * freed; the other destroy functions are a plain delete, which accepts NULL.
 */
#include "records/records.hpp"

#include <utility>

#include "message/content.hpp"
#include "records/fixed_length.hpp"

vumo_string_buffer* vumo::interface::string_buffer_from_text(std::string text) {
  if (text.find('\0') != std::string::npos) return nullptr;
  return new vumo_string_buffer{std::move(text)};
}

extern "C" {

VUMO_EXPORT const char* vumo_string_buffer_ptr(const vumo_string_buffer* buffer) { return buffer->text.c_str(); }

VUMO_EXPORT void vumo_string_buffer_destroy(vumo_string_buffer* buffer) {
  // The text is touched before the delete, so NULL has to be turned away first; delete alone would
  // have accepted it.
  if (buffer == nullptr) return;
  vumo::interface::clear_text(buffer->text);
  delete buffer;
}

VUMO_EXPORT void vumo_reference_destroy(vumo_reference* reference) { delete reference; }

// The relay names a sent message by its 20-byte id; any other length is no id a caller can read.
VUMO_EXPORT const uint8_t* vumo_reference_id(const vumo_reference* reference) {
  return vumo::interface::fixed_length(reference->id, vumo::core::message::kContentIdSize);
}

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
  // For an empty hash this pointer may or may not be null, so the length from the next export
  // decides whether there is anything to read.
  return request->hash.data();
}
VUMO_EXPORT size_t vumo_integrity_request_hash_len(const vumo_integrity_request* request) {
  return request->hash.size();
}
VUMO_EXPORT void vumo_integrity_request_destroy(vumo_integrity_request* request) { delete request; }

}  // extern "C"
