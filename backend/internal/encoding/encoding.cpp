/*
 * Converts bytes to and from base64 and hexadecimal text. Both base64 directions work on groups of
 * three bytes and four characters through a 24-bit buffer, and the chosen form decides the last
 * two alphabet characters and whether padding is used. Decoders return an error text on bad input
 * and never a partial result.
 */
#include "internal/encoding/encoding.hpp"

#include <algorithm>

namespace zub::encoding {

namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the 6-bit value, or -1 for a character outside the chosen alphabet. "=" also gives -1,
// which is how misplaced padding gets rejected.
int sextet(char c, Base64 form) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (form == Base64::Standard ? '+' : '-')) return 62;
  if (c == (form == Base64::Standard ? '/' : '_')) return 63;
  return -1;
}

std::unexpected<std::string> illegal_at(std::size_t offset) {
  return std::unexpected("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 form) {
  const char* alphabet = form == Base64::Standard ? kStandardAlphabet : kUrlAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t taken = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      // The cast to unsigned matters: where char is signed, a byte of 0x80 or more would otherwise
      // sign-extend and overwrite the bits already gathered.
      bits = (bits << 8) | (i < taken ? static_cast<std::uint8_t>(bytes[at + i]) : 0u);
    }
    // n bytes need n + 1 characters. The single byte "M" (0x4d) fills the buffer as 0x4d0000,
    // giving indexes 19 and 16, "TQ", and the standard form adds "==".
    for (std::size_t i = 0; i <= taken; ++i) out.push_back(alphabet[(bits >> (18 - 6 * i)) & 0x3f]);
    if (form == Base64::Standard) out.append(3 - taken, '=');
  }
  return out;
}

std::expected<std::string, std::string> Base64Decode(std::string_view text, Base64 form) {
  const bool padded = form == Base64::Standard;
  // Reports the start of the incomplete group: 6 characters give offset 4.
  if (padded && text.size() % 4 != 0) return illegal_at(text.size() - text.size() % 4);
  // Without padding a lone character after the last whole group cannot hold a byte.
  if (!padded && text.size() % 4 == 1) return illegal_at(text.size() - 1);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    std::size_t characters = std::min<std::size_t>(4, text.size() - group);
    // Padding is recognised only at the end of the final group: "TQ==" leaves 2 characters to
    // decode. An "=" elsewhere reaches `sextet` and fails at its own offset.
    if (padded && group + 4 == text.size() && text[group + 3] == '=') characters = text[group + 2] == '=' ? 2 : 3;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int value = 0;
      if (i < characters) {
        value = sextet(text[group + i], form);
        if (value < 0) return illegal_at(group + i);
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    // Two characters carry one byte, three carry two and four carry three; the casts keep the low
    // 8 bits. Both "TQ" and "TR" decode to "M", as they differ only in leftover bits.
    out.push_back(static_cast<char>(bits >> 16));
    if (characters > 2) out.push_back(static_cast<char>(bits >> 8));
    if (characters > 3) out.push_back(static_cast<char>(bits));
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::expected<std::string, std::string> HexDecode(std::string_view text) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checking all digits before the length makes "abx" report the "x" and not the odd length. It
  // also means `nibble` cannot return -1 in the decoding loop.
  for (const char c : text) {
    if (nibble(c) < 0) return std::unexpected(std::string("invalid hexadecimal byte '") + c + "'");
  }
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd length hexadecimal text"));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t at = 0; at < text.size(); at += 2) {
    out.push_back(static_cast<char>(nibble(text[at]) << 4 | nibble(text[at + 1])));
  }
  return out;
}

}  // namespace zub::encoding
