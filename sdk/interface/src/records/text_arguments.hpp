#pragma once

// Text arguments of the flat interface: NUL-terminated, and UTF-8 unless an export says it
// replaces bad sequences.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "message/wire_check.hpp"

namespace vumo::interface {

// The text up to its NUL, or nothing when it is not valid UTF-8 (the export then answers
// STATUS_PARAMETER_INVALID_UTF8).
inline std::optional<std::string_view> utf8_argument(const char* text) {
  const std::string_view view(text, std::strlen(text));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(view.data());
  if (!core::message::wire_check::is_utf8(std::span<const std::uint8_t>(bytes, view.size()))) return std::nullopt;
  return view;
}

}  // namespace vumo::interface
