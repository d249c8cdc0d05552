#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vumo::core::encoding {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace vumo::core::encoding
