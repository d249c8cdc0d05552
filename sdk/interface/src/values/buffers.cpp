/*
 * Hands byte strings to C callers as heap handles that own a copy of the input; the pointer lent
 * by `buf` is valid until the handle is destroyed.
 */
#include "records/values.hpp"

extern "C" {

VUMO_EXPORT vumo_bytes_buffer* vumo_bytes_buffer_create(const uint8_t* bytes, size_t len) {
  return new vumo_bytes_buffer{len > 0 ? vumo_bytes(bytes, bytes + len) : vumo_bytes{}};
}

VUMO_EXPORT const uint8_t* vumo_bytes_buffer_buf(const vumo_bytes_buffer* buffer) { return buffer->bytes.data(); }

VUMO_EXPORT size_t vumo_bytes_buffer_len(const vumo_bytes_buffer* buffer) { return buffer->bytes.size(); }

VUMO_EXPORT void vumo_bytes_buffer_destroy(vumo_bytes_buffer* buffer) { delete buffer; }

}  // extern "C"
