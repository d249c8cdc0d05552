#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vumo::core::encoding {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no sequence
// cut short.
bool is_utf8(std::span<const std::uint8_t> bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace vumo::core::encoding
