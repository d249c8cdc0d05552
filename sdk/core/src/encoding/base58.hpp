#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::core::encoding {

// base58btc: the Bitcoin alphabet, no checksum. Each leading zero byte is one leading '1'.
std::string base58_encode(std::span<const std::uint8_t> bytes);

// Absent for any character outside the alphabet (including '0', 'O', 'I' and 'l').
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace vumo::core::encoding
