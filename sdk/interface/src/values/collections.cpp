/*
 * Implements the C-callable lists of keys, byte strings, texts, key/value pairs and message ids,
 * together with the conversions that move core text lists in and out of them. Handles come from
 * `new` and go back through the matching destroy function. Reading by index works in two ways:
 * keys, byte buffers and string buffers come back as separate handles that the caller must
 * release, while other texts and message ids come back as pointers into the collection and die
 * with it. Text is checked on the way in, for UTF-8 or for NUL bytes, because it leaves as a
 * NUL-terminated `const char*`.
 */
#include "values/collections.hpp"

#include <utility>

#include "message/content.hpp"
#include "records/fixed_length.hpp"
#include "records/records.hpp"
#include "records/text_arguments.hpp"

namespace vumo::interface::collections {
namespace {

// A C reader stops at the first NUL byte, so a text of five bytes with a NUL in third place would
// arrive as two characters. Callers refuse such texts instead of handing out a shortened one.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The whole list is checked before anything is allocated, so a bad text in last place gives null
// with no half-filled collection to free. An empty list gives an empty collection, not null.
template <class Collection>
Collection* texts_from_list(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (has_nul(text)) return nullptr;
  }
  auto* made = new Collection{};
  for (const auto& text : texts) made->push(text);
  return made;
}

// The elements hold their texts indirectly, hence the dereference. Each text is copied, so the
// list stays usable after the collection has been cleared and destroyed.
template <class Collection>
std::vector<std::string> texts_to_list(const Collection& collection) {
  std::vector<std::string> out;
  out.reserve(collection.size());
  for (const auto& text : collection.elements) out.push_back(*text);
  return out;
}

}  // namespace

vumo_collection_credential_type* credential_types_from_list(const std::vector<std::string>& types) {
  return texts_from_list<vumo_collection_credential_type>(types);
}

vumo_collection_presentation_type* presentation_types_from_list(const std::vector<std::string>& types) {
  return texts_from_list<vumo_collection_presentation_type>(types);
}

vumo_collection_credential_claim_field* claim_fields_from_list(const std::vector<std::string>& fields) {
  return texts_from_list<vumo_collection_credential_claim_field>(fields);
}

std::vector<std::string> credential_types_to_list(const vumo_collection_credential_type& types) {
  return texts_to_list(types);
}

std::vector<std::string> presentation_types_to_list(const vumo_collection_presentation_type& types) {
  return texts_to_list(types);
}

// Borrows instead of copying. Use credential_types_to_list when the texts must outlive the handle.
std::vector<std::string_view> credential_type_strings(const vumo_collection_credential_type& types) {
  std::vector<std::string_view> out;
  out.reserve(types.size());
  for (const auto& text : types.elements) out.emplace_back(*text);
  return out;
}

// Only the document type is checked here. A NUL byte in a field still yields a result whose
// document type can be read; it shows up later, when vumo_document_scan_result_document_fields
// returns null.
vumo_document_scan_result* document_scan_result_from_scan(core::transport::rpc::ScannedDocument scan) {
  if (has_nul(scan.document_type)) return nullptr;
  return new vumo_document_scan_result{std::move(scan.document_type), std::move(scan.fields)};
}

}  // namespace vumo::interface::collections

namespace {

using vumo::interface::clear_text;
using vumo::interface::utf8_argument;

// Texts handed out as `const char*` are cleared before their storage goes, so that a stale
// pointer reads as empty text rather than as the old one.
template <class Collection>
void destroy_texts(Collection* collection) {
  // Null has to leave before the loop, which reads the collection; `delete` alone would accept it.
  if (collection == nullptr) return;
  for (auto& text : collection->elements) clear_text(*text);
  delete collection;
}

// Text that utf8_argument rejects is dropped without a signal, since the append exports return
// nothing. The caller can notice it by the length, which then stays the same.
template <class Collection>
void append_text(Collection* collection, const char* text) {
  if (auto checked = utf8_argument(text)) collection->push(std::string(*checked));
}

// Passes on the null that `at` gives for a missing element, so a missing text (null) and an empty
// one (a pointer to a NUL byte) stay distinguishable.
template <class Collection>
const char* text_at(const Collection* collection, size_t index) {
  const std::string* text = collection->at(index);
  return text != nullptr ? text->c_str() : nullptr;
}

}  // namespace

extern "C" {

// ---- signing public keys ------------------------------------------------------------------

VUMO_EXPORT vumo_collection_signing_public_key* vumo_collection_signing_public_key_init(void) {
  return new vumo_collection_signing_public_key{};
}

// The handle must not be null: the length and index functions use it directly, here and for the
// other collections. The destroy functions do accept null.
VUMO_EXPORT size_t vumo_collection_signing_public_key_len(const vumo_collection_signing_public_key* collection) {
  return collection->size();
}

// The result is a copy in a handle of its own. It stays valid after the collection is gone, and
// the caller must release it with vumo_signing_public_key_destroy.
VUMO_EXPORT vumo_signing_public_key* vumo_collection_signing_public_key_at(
    const vumo_collection_signing_public_key* collection, size_t index) {
  const vumo_bytes* key = collection->at(index);
  return key != nullptr ? new vumo_signing_public_key{*key} : nullptr;
}

// Stores the bytes, not the handle: `key` still belongs to the caller, who may destroy it
// afterwards.
VUMO_EXPORT void vumo_collection_signing_public_key_append(vumo_collection_signing_public_key* collection,
                                                           const vumo_signing_public_key* key) {
  collection->push(key->bytes);
}

VUMO_EXPORT void vumo_collection_signing_public_key_destroy(vumo_collection_signing_public_key* collection) {
  delete collection;
}

// ---- byte buffers -------------------------------------------------------------------------

VUMO_EXPORT vumo_collection_bytes_buffer* vumo_collection_bytes_buffer_init(void) {
  return new vumo_collection_bytes_buffer{};
}

VUMO_EXPORT size_t vumo_collection_bytes_buffer_len(const vumo_collection_bytes_buffer* collection) {
  return collection->size();
}

// A missing index gives null, while a stored empty buffer gives a real handle of length 0. The
// caller releases the handle with vumo_bytes_buffer_destroy.
VUMO_EXPORT vumo_bytes_buffer* vumo_collection_bytes_buffer_at(const vumo_collection_bytes_buffer* collection,
                                                               size_t index) {
  const vumo_bytes* bytes = collection->at(index);
  return bytes != nullptr ? new vumo_bytes_buffer{*bytes} : nullptr;
}

VUMO_EXPORT void vumo_collection_bytes_buffer_append(vumo_collection_bytes_buffer* collection, const uint8_t* bytes,
                                                     size_t len) {
  // With a length of 0 the pointer is not looked at, so it may be null. An element is still added,
  // as an empty buffer.
  collection->push(len > 0 ? vumo_bytes(bytes, bytes + len) : vumo_bytes{});
}

VUMO_EXPORT void vumo_collection_bytes_buffer_destroy(vumo_collection_bytes_buffer* collection) { delete collection; }

// ---- string buffers -----------------------------------------------------------------------

VUMO_EXPORT vumo_collection_string_buffer* vumo_collection_string_buffer_init(void) {
  return new vumo_collection_string_buffer{};
}

VUMO_EXPORT size_t vumo_collection_string_buffer_len(const vumo_collection_string_buffer* collection) {
  return collection->size();
}

// Unlike the other text collections, which lend a `const char*`, this one answers with a string
// buffer built from the stored text.
VUMO_EXPORT vumo_string_buffer* vumo_collection_string_buffer_at(const vumo_collection_string_buffer* collection,
                                                                 size_t index) {
  const std::string* text = collection->at(index);
  return text != nullptr ? vumo::interface::string_buffer_from_text(*text) : nullptr;
}

VUMO_EXPORT void vumo_collection_string_buffer_append(vumo_collection_string_buffer* collection, const char* text) {
  append_text(collection, text);
}

// The texts of this collection are not lent out as `const char*`, so the clearing step of
// destroy_texts is not used.
VUMO_EXPORT void vumo_collection_string_buffer_destroy(vumo_collection_string_buffer* collection) {
  delete collection;
}

// ---- credential types, presentation types, value keys, claim fields -----------------------

VUMO_EXPORT vumo_collection_credential_type* vumo_collection_credential_type_init(void) {
  return new vumo_collection_credential_type{};
}

VUMO_EXPORT size_t vumo_collection_credential_type_len(const vumo_collection_credential_type* collection) {
  return collection->size();
}

// The pointer belongs to the collection: the caller must not free it, and must copy the text if it
// is needed after the collection is destroyed.
VUMO_EXPORT const char* vumo_collection_credential_type_at(const vumo_collection_credential_type* collection,
                                                           size_t index) {
  return text_at(collection, index);
}

// Type lists put the generic type first and the specific one after it.
VUMO_EXPORT const char* vumo_collection_credential_type_primary(const vumo_collection_credential_type* collection) {
  // The empty case needs its own test, because `size() - 1` on 0 would wrap to the largest size_t.
  // With two entries index 1 is read; with a single entry that entry is the answer.
  return collection->size() == 0 ? nullptr : text_at(collection, collection->size() - 1);
}

// Order matters: the entry appended last is the one vumo_collection_credential_type_primary
// returns, so the generic type has to go in before the specific one.
VUMO_EXPORT void vumo_collection_credential_type_append(vumo_collection_credential_type* collection,
                                                        const char* type) {
  append_text(collection, type);
}

VUMO_EXPORT void vumo_collection_credential_type_destroy(vumo_collection_credential_type* collection) {
  destroy_texts(collection);
}

VUMO_EXPORT vumo_collection_presentation_type* vumo_collection_presentation_type_init(void) {
  return new vumo_collection_presentation_type{};
}

VUMO_EXPORT size_t vumo_collection_presentation_type_len(const vumo_collection_presentation_type* collection) {
  return collection->size();
}

VUMO_EXPORT const char* vumo_collection_presentation_type_at(const vumo_collection_presentation_type* collection,
                                                             size_t index) {
  return text_at(collection, index);
}

VUMO_EXPORT void vumo_collection_presentation_type_append(vumo_collection_presentation_type* collection,
                                                          const char* type) {
  append_text(collection, type);
}

VUMO_EXPORT void vumo_collection_presentation_type_destroy(vumo_collection_presentation_type* collection) {
  destroy_texts(collection);
}

VUMO_EXPORT vumo_collection_value_key* vumo_collection_value_key_init(void) { return new vumo_collection_value_key{}; }

VUMO_EXPORT size_t vumo_collection_value_key_len(const vumo_collection_value_key* collection) {
  return collection->size();
}

VUMO_EXPORT const char* vumo_collection_value_key_at(const vumo_collection_value_key* collection, size_t index) {
  return text_at(collection, index);
}

// Only the encoding is checked, not whether the key is already present.
VUMO_EXPORT void vumo_collection_value_key_append(vumo_collection_value_key* collection, const char* key) {
  append_text(collection, key);
}

VUMO_EXPORT void vumo_collection_value_key_destroy(vumo_collection_value_key* collection) {
  destroy_texts(collection);
}

VUMO_EXPORT vumo_collection_credential_claim_field* vumo_collection_credential_claim_field_init(void) {
  return new vumo_collection_credential_claim_field{};
}

VUMO_EXPORT size_t vumo_collection_credential_claim_field_len(
    const vumo_collection_credential_claim_field* collection) {
  return collection->size();
}

VUMO_EXPORT const char* vumo_collection_credential_claim_field_at(
    const vumo_collection_credential_claim_field* collection, size_t index) {
  return text_at(collection, index);
}

// Also the way to release what claim_fields_from_list returns, since both kinds of handle come
// from the same `new`.
VUMO_EXPORT void vumo_collection_credential_claim_field_destroy(vumo_collection_credential_claim_field* collection) {
  destroy_texts(collection);
}

// ---- key/value pairs ----------------------------------------------------------------------

VUMO_EXPORT vumo_collection_key_value_pair* vumo_collection_key_value_pair_init(void) {
  return new vumo_collection_key_value_pair{};
}

VUMO_EXPORT size_t vumo_collection_key_value_pair_len(const vumo_collection_key_value_pair* collection) {
  return collection->size();
}

// Key and value of one pair are read by two calls with the same index. Both pointers borrow from
// the collection.
VUMO_EXPORT const char* vumo_collection_key_value_pair_key_at(const vumo_collection_key_value_pair* collection,
                                                              size_t index) {
  const auto* pair = collection->at(index);
  return pair != nullptr ? pair->first.c_str() : nullptr;
}

VUMO_EXPORT const char* vumo_collection_key_value_pair_value_at(const vumo_collection_key_value_pair* collection,
                                                                size_t index) {
  const auto* pair = collection->at(index);
  return pair != nullptr ? pair->second.c_str() : nullptr;
}

// Both texts are checked before either is stored, so a pair goes in whole or not at all. A good
// key with a bad value leaves the collection as it was, and the indexes of keys and values cannot
// drift apart.
VUMO_EXPORT void vumo_collection_key_value_pair_append(vumo_collection_key_value_pair* collection, const char* key,
                                                       const char* value) {
  const auto checked_key = utf8_argument(key);
  if (!checked_key) return;
  const auto checked_value = utf8_argument(value);
  if (!checked_value) return;
  collection->push({std::string(*checked_key), std::string(*checked_value)});
}

VUMO_EXPORT void vumo_collection_key_value_pair_destroy(vumo_collection_key_value_pair* collection) {
  if (collection == nullptr) return;
  // Keys and values are both lent out as `const char*`, so both are cleared. destroy_texts does
  // not fit here, as it expects each element to be a single string.
  for (auto& pair : collection->elements) {
    clear_text(pair->first);
    clear_text(pair->second);
  }
  delete collection;
}

// ---- message ids --------------------------------------------------------------------------

VUMO_EXPORT vumo_collection_message_id* vumo_collection_message_id_init(void) {
  return new vumo_collection_message_id{};
}

VUMO_EXPORT size_t vumo_collection_message_id_len(const vumo_collection_message_id* collection) {
  return collection->size();
}

// The caller gets a bare pointer with no length and reads kContentIdSize bytes from it, so an id
// of another length must not be handed out. Null therefore means either a missing index or an
// entry of the wrong size.
VUMO_EXPORT const uint8_t* vumo_collection_message_id_at(const vumo_collection_message_id* collection,
                                                         size_t index) {
  const vumo_bytes* id = collection->at(index);
  return id != nullptr ? vumo::interface::fixed_length(*id, vumo::core::message::kContentIdSize) : nullptr;
}

VUMO_EXPORT void vumo_collection_message_id_destroy(vumo_collection_message_id* collection) { delete collection; }

// ---- document scan result -----------------------------------------------------------------

VUMO_EXPORT const char* vumo_document_scan_result_document_type(const vumo_document_scan_result* result) {
  return result->document_type.c_str();
}

// Each call builds a new collection, which the caller destroys separately and which may outlive
// the result.
VUMO_EXPORT vumo_collection_key_value_pair* vumo_document_scan_result_document_fields(
    const vumo_document_scan_result* result) {
  // Keys and values are all checked before the allocation, so one NUL byte in the last value gives
  // null and leaves nothing to free. A result without fields gives an empty collection.
  for (const auto& [key, value] : result->fields) {
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return nullptr;
  }
  auto* fields = new vumo_collection_key_value_pair{};
  for (const auto& field : result->fields) fields->push(field);
  return fields;
}

VUMO_EXPORT void vumo_document_scan_result_destroy(vumo_document_scan_result* result) {
  if (result == nullptr) return;
  // The document type is the one text lent straight from the result; the fields leave as copies in
  // their own collection, so they need no clearing here.
  clear_text(result->document_type);
  delete result;
}

}  // extern "C"
