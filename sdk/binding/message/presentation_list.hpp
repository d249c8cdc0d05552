#pragma once

// Reading the presentations a decoded content carries.

#include <optional>
#include <vector>

#include <vumo.h>

#include "credential/presentation.hpp"
#include "internal/convert.hpp"

namespace vumo::binding::message::internal {

// Takes a presentation collection a content reader handed out. The reader answers NULL when a
// carried presentation does not parse; that gives no list rather than an empty one, so a
// caller never takes "unreadable" for "none sent".
inline std::optional<std::vector<credential::VerifiablePresentation>> takePresentations(
    vumo_collection_verifiable_presentation* collection) {
  if (collection == nullptr) return std::nullopt;
  return binding::internal::takeCollection<credential::VerifiablePresentation>(
      collection, vumo_collection_verifiable_presentation_len, vumo_collection_verifiable_presentation_at,
      vumo_collection_verifiable_presentation_destroy);
}

}  // namespace vumo::binding::message::internal
