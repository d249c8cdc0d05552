/*
 * Converts between byte strings and base58 text by long-hand base conversion. Each input symbol is
 * added to a big-endian digit buffer that is multiplied up from its least significant end, so the
 * time grows with the square of the length. Leading zeros do not change the number, so both
 * directions count them first and put them back at the end.
 */
#include "encoding/base58.hpp"

#include <array>

namespace vumo::core::encoding {

namespace {

constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> make_digit_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet; 0 cannot, as it is the digit of '1'.
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto digit_table = make_digit_table();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // Big-endian base-58 digits of the remaining number; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    // Runs on with a zero carry while j < used, because the higher digits still need multiplying.
    // Bytes {1, 0}: the first leaves digit 1, the second gives 256 = 4 * 58 + 24, hence "5R".
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }

  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (std::size_t i = digits.size() - used; i < digits.size(); ++i) out.push_back(alphabet[digits[i]]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;

  // Big-endian base-256 bytes of the remaining number; log(58)/log(256) < 0.733.
  std::vector<std::uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int digit = digit_table[static_cast<unsigned char>(text[i])];
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    std::size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }

  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

}  // namespace vumo::core::encoding
