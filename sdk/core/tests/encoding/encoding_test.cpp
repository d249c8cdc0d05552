#include <gtest/gtest.h>

#include "encoding/base64.hpp"
#include "encoding/hex.hpp"

using namespace vumo::core::encoding;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Hex, RoundTripAndRejects) {
  const std::vector<std::uint8_t> data{0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hex_encode(data), "007f80ff");
  EXPECT_EQ(hex_decode("007F80ff"), data);
  for (const char* bad : {"0", "0g", "zz", "abc"}) EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes(plain));
    std::string unpadded(encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64url_encode(bytes(plain)), unpadded);
    EXPECT_EQ(base64url_decode(unpadded), bytes(plain));
  }
}

TEST(Base64, UrlAlphabetAndStrictDecode) {
  const std::vector<std::uint8_t> data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(data), "-_-_");
  EXPECT_EQ(base64_encode(data), "+/+/");
  // Padding, foreign characters, impossible lengths and non-canonical trailing bits.
  for (const char* bad : {"Zg==", "Zg=", "+/+/", "Z", "Zh", "Zm9=", "a b"})
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  for (const char* bad : {"Zg", "Zh==", "Z===", "Zm9v!"}) EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}
