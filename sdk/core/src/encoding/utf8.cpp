#include "encoding/utf8.hpp"

#include <string_view>

namespace vumo::core::encoding {

namespace {

// The sequence that starts at `at`: how many bytes it takes and whether they form one whole
// character. An invalid sequence takes its maximal invalid prefix (at least one byte), which
// is what one replacement character stands for.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence sequence_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  const std::uint8_t lead = bytes[at];
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t taken = 1;
  while (taken < length && at + taken < bytes.size()) {
    const std::uint8_t next = bytes[at + taken];
    const std::uint8_t lo = taken == 1 ? low : 0x80;
    const std::uint8_t hi = taken == 1 ? high : 0xBF;
    if (next < lo || next > hi) break;
    ++taken;
  }
  return {taken, taken == length};
}

}  // namespace

bool is_utf8(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, at);
    if (!sequence.valid) return false;
    at += sequence.length;
  }
  return true;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, at);
    if (sequence.valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + at), sequence.length);
    } else {
      out += kReplacement;
    }
    at += sequence.length;
  }
  return out;
}

}  // namespace vumo::core::encoding
