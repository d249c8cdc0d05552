#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::core::encoding {

// Lowercase hexadecimal, two characters per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Accepts upper- and lowercase digits; absent for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace vumo::core::encoding
