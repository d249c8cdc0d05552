#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::core::encoding {

// RFC 4648 standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// RFC 4648 URL-safe alphabet without padding. Decoding is strict: padding, characters
// outside the alphabet, a length of 1 modulo 4 and non-zero trailing bits are refused,
// so every byte string has exactly one accepted text.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace vumo::core::encoding
