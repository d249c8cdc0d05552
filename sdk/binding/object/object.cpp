/*
 * Copies the fields of a stored object out of the flat interface into values the caller owns, and
 * turns a borrowed collection into a vector of owning objects.
 */
#include "object/object.hpp"

namespace vumo::binding::object {

std::optional<binding::Bytes> Object::Id() const { return internal::copyFixed(vumo_object_id(native()), kIdLength); }

std::optional<binding::Bytes> Object::Hash() const {
  return internal::copyFixed(vumo_object_hash(native()), kHashLength);
}

std::string Object::MimeType() const { return internal::copyText(vumo_object_mime(native())); }

std::optional<binding::Bytes> Object::Key() const {
  return internal::copyFixed(vumo_object_key(native()), kKeyLength);
}

binding::Bytes Object::Data() const {
  // The whole length the interface reports: no narrowing to a 32-bit count.
  return internal::copyBytes(vumo_object_data_buf(native()), static_cast<std::size_t>(vumo_object_data_len(native())));
}

std::vector<Object> fromObjectCollection(const vumo_collection_object* collection) {
  std::vector<Object> objects;
  // A null collection gives the same result as one without elements.
  if (collection == nullptr) return objects;
  const std::size_t count = vumo_collection_object_len(collection);
  objects.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A null element is skipped, so the result can be shorter than count, which serves only as an
    // upper bound for the reservation.
    if (vumo_object* element = vumo_collection_object_at(collection, i)) objects.push_back(newObject(element));
  }
  return objects;
}

}  // namespace vumo::binding::object
