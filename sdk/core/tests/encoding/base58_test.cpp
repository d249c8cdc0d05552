/*
 * Checks Base58 in both directions against fixed examples and random data, and checks that the
 * decoder turns down foreign characters.
 */
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "encoding/base58.hpp"
#include "encoding/hex.hpp"

using namespace vumo::core::encoding;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Dereferences without a check, so it may only be given valid hex.
std::vector<std::uint8_t> unhex(std::string_view s) { return *hex_decode(s); }
}  // namespace

// The examples of the base58btc encoding draft (draft-msporny-base58).
TEST(Base58, PublishedExamples) {
  // Each leading zero byte becomes a 1, the digit for zero. 58 is 1 * 58 + 0 and gives 21; 255 is
  // 4 * 58 + 23 and gives 5Q.
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {bytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {bytes("The quick brown fox jumps over the lazy dog."),
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {unhex("0000287fb4cd"), "11233QC4"},
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 0}, "111"},
      {{57}, "z"},
      {{58}, "21"},
      {{0xff}, "5Q"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base58_encode(plain), text);
    EXPECT_EQ(base58_decode(text), plain) << text;
  }
}

TEST(Base58, RoundTripsRandomInputWithLeadingZeros) {
  for (std::size_t length : {1u, 2u, 31u, 32u, 34u, 64u, 65u, 200u}) {
    for (int leading_zeros : {0, 1, 3}) {
      auto data = vumo::core::crypto::random_bytes(length);
      // The length bound matters for one- and two-byte inputs when three zeros are asked for.
      for (int i = 0; i < leading_zeros && i < static_cast<int>(length); ++i) data[i] = 0;
      const auto text = base58_encode(data);
      EXPECT_EQ(base58_decode(text), data) << text;
    }
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  for (const char* bad : {"0", "O", "I", "l", "2NEpo7TZRRrLZSi2U ", "+", "z\xc3\xa9"})
    EXPECT_FALSE(base58_decode(bad).has_value()) << bad;
  // The explicit length keeps the NUL inside the view; a plain literal would end at ab.
  EXPECT_FALSE(base58_decode(std::string_view("ab\0c", 4)).has_value());
}
