#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <vumo.h>

#include "internal/convert.hpp"
#include "internal/handle.hpp"

namespace vumo::binding::object {

inline constexpr std::size_t kIdLength = 32;
inline constexpr std::size_t kKeyLength = 44;

// A stored, encrypted file (an attachment or an asset). Read-only here: it changes only
// through the account's upload, store and download.
class Object : public internal::Wrapper<vumo_object, vumo_object_destroy> {
 public:
  using Wrapper::Wrapper;

  // The object's name in the object store; none before it is stored or uploaded.
  std::optional<binding::Bytes> Id() const;
  // SHA3-256 of the data; none for an asset reference that carries id, key and mime only.
  std::optional<binding::Bytes> Hash() const;
  std::string MimeType() const;
  // The encryption key; none until the object has been encrypted for the object store.
  std::optional<binding::Bytes> Key() const;
  // Empty until the object has been created from data or downloaded.
  binding::Bytes Data() const;
};

inline Object newObject(vumo_object* handle) { return Object(internal::adopt, handle); }
inline vumo_object* objectPtr(const Object& value) { return value.native(); }

// An owning object for each element of a borrowed collection, in its order; the caller keeps
// and releases the collection.
std::vector<Object> fromObjectCollection(const vumo_collection_object* collection);

}  // namespace vumo::binding::object
