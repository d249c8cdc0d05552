#pragma once

// The console's one base64 codec and one hexadecimal encoder. The console never includes the
// SDK core, so it keeps its own, and only these.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zub::encoding {

enum class Base64 {
  Standard,  // RFC 4648 section 4, padded with "="
  RawURL,    // RFC 4648 section 5, without padding
};

std::string Base64Encode(std::string_view bytes, Base64 form);

// Strict about the alphabet, the padding and the length; bits left over after the last byte
// are ignored. Fails with "illegal base64 data at input byte N", N the offset of the first
// character that cannot stand where it stands.
std::expected<std::string, std::string> Base64Decode(std::string_view text, Base64 form);

// Lower-case, two digits a byte.
std::string HexEncode(std::span<const std::uint8_t> bytes);

// Either letter case. Fails with "invalid hexadecimal byte 'c'" for the first character that
// is not a digit, else with "odd length hexadecimal text".
std::expected<std::string, std::string> HexDecode(std::string_view text);

}  // namespace zub::encoding
