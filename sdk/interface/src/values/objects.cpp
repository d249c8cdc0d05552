/*
 * Gives C callers objects made of an id, hash, key, MIME type and data, and lists of them.
 * Creating one from raw data fills in the type, the data and a SHA3-256 hash, while the id and key
 * stay unset and read as null. into_handle turns a value into a handle both for new objects and
 * for list entries.
 */
#include "values/objects.hpp"

#include <optional>
#include <string>
#include <utility>

#include "crypto/primitives.hpp"
#include "records/fixed_length.hpp"
#include "records/records.hpp"
#include "records/text_arguments.hpp"

namespace {

constexpr size_t kObjectIdSize = 32;
constexpr size_t kObjectHashSize = 32;

// Callers read a fixed number of bytes from these pointers, so a field of any other length
// reads as absent rather than letting them run past its end.
const uint8_t* fixed_length(const std::optional<std::vector<uint8_t>>& field, size_t length) {
  return field ? vumo::interface::fixed_length(*field, length) : nullptr;
}

}  // namespace

vumo_object* vumo::interface::object::into_handle(core::crypto::aead::Object value) {
  if (value.mime_type.find('\0') != std::string::npos) return nullptr;
  // Copied before the move below, which would leave the value's own MIME type unspecified. This
  // second string is the one vumo_object_mime lends out.
  std::string mime = value.mime_type;
  return new vumo_object{std::move(value), std::move(mime)};
}

extern "C" {

VUMO_EXPORT vumo_status vumo_object_create(vumo_object** out, const char* mime, const uint8_t* data,
                                           uintptr_t data_len) {
  const auto checked = vumo::interface::utf8_argument(mime);
  if (!checked) return STATUS_PARAMETER_INVALID_UTF8;
  vumo::core::crypto::aead::Object value;
  value.mime_type = std::string(*checked);
  // A length of 0 still sets the data, to an empty vector, so the dereference for the hash below
  // is valid.
  value.data = data_len > 0 ? std::vector<uint8_t>(data, data + data_len) : std::vector<uint8_t>{};
  const auto digest = vumo::core::crypto::sha3_256(*value.data);
  value.hash.assign(digest.begin(), digest.end());
  *out = vumo::interface::object::into_handle(std::move(value));
  return STATUS_OK;
}

VUMO_EXPORT const uint8_t* vumo_object_id(const vumo_object* object) {
  return fixed_length(object->object.id, kObjectIdSize);
}

VUMO_EXPORT const uint8_t* vumo_object_hash(const vumo_object* object) {
  return vumo::interface::fixed_length(object->object.hash, kObjectHashSize);
}

VUMO_EXPORT const uint8_t* vumo_object_key(const vumo_object* object) {
  return fixed_length(object->object.key, vumo::core::crypto::aead::kObjectKeySize);
}

VUMO_EXPORT const char* vumo_object_mime(const vumo_object* object) { return object->mime.c_str(); }

// Absent data gives null, and empty data may do so too; the length tells how much can be read.
VUMO_EXPORT const uint8_t* vumo_object_data_buf(const vumo_object* object) {
  return object->object.data ? object->object.data->data() : nullptr;
}

VUMO_EXPORT uintptr_t vumo_object_data_len(const vumo_object* object) {
  return object->object.data ? object->object.data->size() : 0;
}

VUMO_EXPORT void vumo_object_destroy(vumo_object* object) {
  if (object == nullptr) return;
  vumo::interface::clear_text(object->mime);
  delete object;
}

VUMO_EXPORT vumo_collection_object* vumo_collection_object_init(void) { return new vumo_collection_object{}; }

VUMO_EXPORT size_t vumo_collection_object_len(const vumo_collection_object* collection) { return collection->size(); }

// Each call copies the stored object into a new handle, which the caller destroys separately. Null
// means a missing index or a MIME type with a NUL byte.
VUMO_EXPORT vumo_object* vumo_collection_object_at(const vumo_collection_object* collection, size_t index) {
  const auto* value = collection->at(index);
  return value != nullptr ? vumo::interface::object::into_handle(*value) : nullptr;
}

VUMO_EXPORT void vumo_collection_object_destroy(vumo_collection_object* collection) { delete collection; }

}  // extern "C"
