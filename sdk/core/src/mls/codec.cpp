/*
 * Implements the size prefix and the bounds-checked read beneath the MLS codec, throwing Failure
 * on bad input. The top two bits of the first byte select a width of 1, 2 or 4 bytes.
 */
#include "mls/codec.hpp"

namespace vumo::core::mls {

void fail(const std::string& what) { throw Failure(what); }

void Writer::varint(std::uint64_t value) {
  if (value < (1u << 6)) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < (1u << 14)) {
    // 300 becomes 41 2C: 0x40 | (300 >> 8), then the low byte.
    out.push_back(static_cast<std::uint8_t>(0x40 | (value >> 8)));
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < (1u << 30)) {
    put_be(value | 0x80000000u, 4);
  } else {
    fail("vector too long for a variable-length size");
  }
}

std::uint64_t Reader::varint() {
  auto first = take(1)[0];
  auto prefix = first >> 6;
  if (prefix == 3) fail("invalid variable-length integer prefix");
  std::size_t length = std::size_t{1} << prefix;
  std::uint64_t v = first & 0x3f;
  // 40 05 decodes to 5, which the check below refuses because two bytes must hold at least 64.
  for (auto b : take(length - 1)) v = (v << 8) | b;
  // RFC 9420 requires the shortest encoding.
  if (length > 1 && v < (std::uint64_t{1} << (8 * (length / 2) - 2))) fail("variable-length integer not minimally encoded");
  return v;
}

ByteView Reader::take(std::size_t n) {
  // pos never exceeds the size, so the subtraction cannot wrap, whereas pos + n could.
  if (n > in.size() - pos) fail("truncated input");
  auto s = in.subspan(pos, n);
  pos += n;
  return s;
}

}  // namespace vumo::core::mls
