#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vumo::interface {

// A borrowed pointer to a fixed-length value that the caller reads without a length: only
// when the value has exactly that length, so that no caller reads past its end.
inline const std::uint8_t* fixed_length(std::span<const std::uint8_t> bytes, std::size_t length) {
  return bytes.size() == length ? bytes.data() : nullptr;
}

}  // namespace vumo::interface
