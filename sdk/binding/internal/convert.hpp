#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding {

using Bytes = std::vector<std::uint8_t>;
// Points in time cross the flat interface as whole Unix seconds.
using Time = std::chrono::sys_seconds;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::size_t kMessageIdLength = 20;
inline constexpr std::size_t kHashLength = 32;

}  // namespace vumo::binding

namespace vumo::binding::internal {

// Whole seconds, the fraction dropped toward the past (also before 1970).
inline std::int64_t unixSeconds(TimePoint time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}
inline Time fromUnix(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

// A NUL-terminated copy for the call; a NUL inside the text ends it early, as the C side reads it.
inline std::string textArgument(std::string_view text) { return std::string(text); }

// A borrowed text copied out; NULL reads as empty.
inline std::string copyText(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// A borrowed fixed-length identifier copied out; NULL (a field the peer left out) gives nothing.
inline std::optional<Bytes> copyFixed(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr) return std::nullopt;
  return Bytes(bytes, bytes + length);
}

inline Bytes copyBytes(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return {};
  return Bytes(bytes, bytes + length);
}

// Takes a bytes buffer the interface handed out: copies it and destroys it.
inline Bytes takeBytes(vumo_bytes_buffer* buffer) {
  if (buffer == nullptr) return {};
  std::unique_ptr<vumo_bytes_buffer, decltype(&vumo_bytes_buffer_destroy)> owner(buffer, &vumo_bytes_buffer_destroy);
  return copyBytes(vumo_bytes_buffer_buf(buffer), vumo_bytes_buffer_len(buffer));
}

// Takes a string buffer the interface handed out: copies its text and destroys it.
inline std::string takeString(vumo_string_buffer* buffer) {
  if (buffer == nullptr) return {};
  std::unique_ptr<vumo_string_buffer, decltype(&vumo_string_buffer_destroy)> owner(buffer, &vumo_string_buffer_destroy);
  return copyText(vumo_string_buffer_ptr(buffer));
}

// A native collection that is destroyed on every way out.
template <class Collection>
using CollectionOwner = std::unique_ptr<Collection, void (*)(Collection*)>;

// Takes an object collection the interface handed out: wraps a copy of each element in an
// owning wrapper, in collection order, then destroys the collection.
template <class Wrapped, class Collection, class Element>
std::vector<Wrapped> takeCollection(Collection* collection, std::size_t (*length)(const Collection*),
                                    Element* (*at)(const Collection*, std::size_t),
                                    void (*destroy)(Collection*)) {
  std::vector<Wrapped> out;
  if (collection == nullptr) return out;
  CollectionOwner<Collection> owner(collection, destroy);
  const std::size_t count = length(collection);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (Element* element = at(collection, i)) out.emplace_back(adopt, element);
  }
  return out;
}

// Takes a text collection (borrowed texts): copies them in order, then destroys it.
template <class Collection>
std::vector<std::string> takeTexts(Collection* collection, std::size_t (*length)(const Collection*),
                                   const char* (*at)(const Collection*, std::size_t),
                                   void (*destroy)(Collection*)) {
  std::vector<std::string> out;
  if (collection == nullptr) return out;
  CollectionOwner<Collection> owner(collection, destroy);
  const std::size_t count = length(collection);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(copyText(at(collection, i)));
  return out;
}

// A new text collection holding the given texts (an empty list gives an empty collection,
// never NULL), destroyed when the owner goes.
template <class Collection>
CollectionOwner<Collection> makeTexts(std::span<const std::string> texts, Collection* (*init)(),
                                      void (*append)(Collection*, const char*), void (*destroy)(Collection*)) {
  CollectionOwner<Collection> owner(init(), destroy);
  for (const std::string& text : texts) append(owner.get(), text.c_str());
  return owner;
}

// A new object collection holding copies of the given wrappers' objects.
template <class Collection, class Wrapped, class Element>
CollectionOwner<Collection> makeCollection(std::span<const Wrapped> items, Collection* (*init)(),
                                           void (*append)(Collection*, const Element*),
                                           void (*destroy)(Collection*)) {
  CollectionOwner<Collection> owner(init(), destroy);
  for (const Wrapped& item : items) append(owner.get(), item.native());
  return owner;
}

}  // namespace vumo::binding::internal
