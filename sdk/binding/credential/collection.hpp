#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/convert.hpp"
#include "internal/handle.hpp"

namespace vumo::binding::credential::elements {

// An owning wrapper for a new copy of each element of a borrowed collection, in its order;
// the collection stays with the caller. NULL gives an empty list.
template <class Wrapped, class Collection, class Element>
std::vector<Wrapped> wrap(const Collection* collection, std::size_t (*length)(const Collection*),
                                  Element* (*at)(const Collection*, std::size_t)) {
  std::vector<Wrapped> out;
  if (collection == nullptr) return out;
  const std::size_t count = length(collection);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (Element* element = at(collection, i)) out.emplace_back(binding::internal::adopt, element);
  }
  return out;
}

// The borrowed texts of a collection copied out, in its order; the collection stays with the
// caller. NULL gives an empty list.
template <class Collection>
std::vector<std::string> texts(const Collection* collection, std::size_t (*length)(const Collection*),
                                   const char* (*at)(const Collection*, std::size_t)) {
  std::vector<std::string> out;
  if (collection == nullptr) return out;
  const std::size_t count = length(collection);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(binding::internal::copyText(at(collection, i)));
  return out;
}

}  // namespace vumo::binding::credential::elements
