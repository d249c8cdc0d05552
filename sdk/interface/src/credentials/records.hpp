#pragma once

// The records of the credential family's own handles (the two builders).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credential/builder.hpp"
#include "records/values.hpp"
#include "values/collections.hpp"

struct vumo_credential_builder {
  vumo::core::credential::CredentialBuilder builder;
};

struct vumo_presentation_builder {
  vumo::core::credential::PresentationBuilder builder;
};

namespace vumo::interface::credentials {

// The caller's JSON bytes as text; a NULL pointer may come with length 0.
inline std::string_view byte_text(const std::uint8_t* bytes, std::size_t len) {
  return len == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(bytes), len);
}

}  // namespace vumo::interface::credentials
