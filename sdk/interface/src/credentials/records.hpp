#pragma once

// The records of the credential family's own handles (the two builders), and the few
// conversions between type collections and plain lists of names that its exports share.

#include <optional>
#include <string>
#include <vector>

#include "credential/builder.hpp"
#include "records/values.hpp"

struct vumo_credential_builder {
  vumo::core::credential::CredentialBuilder builder;
};

struct vumo_presentation_builder {
  vumo::core::credential::PresentationBuilder builder;
};

namespace vumo::interface::credentials {

// A type collection of NUL-terminated copies of the names, in order; NULL when a name holds
// a NUL byte and so has no C form.
template <class TypeCollection>
TypeCollection* type_collection_of(const std::vector<std::string>& names) {
  auto collection = std::make_unique<TypeCollection>();
  for (const auto& name : names) {
    if (name.find('\0') != std::string::npos) return nullptr;
    collection->push(name);
  }
  return collection.release();
}

template <class TypeCollection>
std::vector<std::string> names_of(const TypeCollection& collection) {
  std::vector<std::string> names;
  names.reserve(collection.size());
  for (const auto& element : collection.elements) names.push_back(*element);
  return names;
}

}  // namespace vumo::interface::credentials
