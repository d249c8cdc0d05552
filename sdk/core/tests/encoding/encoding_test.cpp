/*
 * Pins the hex, Base64 and UTF-8 helpers with fixed input and output pairs. The UTF-8 cases are
 * written in hex, so that test also relies on the hex helpers working.
 */
#include <gtest/gtest.h>

#include "encoding/base64.hpp"
#include "encoding/hex.hpp"
#include "encoding/utf8.hpp"

using namespace vumo::core::encoding;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Hex, RoundTripAndRejects) {
  const std::vector<std::uint8_t> data{0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hex_encode(data), "007f80ff");
  // Decoding accepts both letter cases, while encoding gives lowercase only.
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
    // The URL form carries no padding, so its expected text is derived by stripping the equals
    // signs: Zg== becomes Zg.
    std::string unpadded(encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64url_encode(bytes(plain)), unpadded);
    EXPECT_EQ(base64url_decode(unpadded), bytes(plain));
  }
}

TEST(Base64, UrlAlphabetAndStrictDecode) {
  // The bits split into the six-bit values 62, 63, 62, 63, the two positions where the alphabets
  // differ.
  const std::vector<std::uint8_t> data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(data), "-_-_");
  EXPECT_EQ(base64_encode(data), "+/+/");
  // Padding, foreign characters, impossible lengths and non-canonical trailing bits.
  for (const char* bad : {"Zg==", "Zg=", "+/+/", "Z", "Zh", "Zm9=", "a b"})
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  // The padded form must have its padding. In Zh== the h is 33, whose low four bits are not zero
  // although no byte uses them.
  for (const char* bad : {"Zg", "Zh==", "Z===", "Zm9v!"}) EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

// Validity and replacement agree with Python's strict and "replace" decoders: one U+FFFD per
// maximal invalid prefix (overlong forms, surrogates, above U+10FFFF, cut-short sequences).
TEST(Utf8, ValidityAndReplacementMatchAReferenceDecoder) {
  struct Case {
    // Input as hex text, which keeps malformed sequences readable in failure messages.
    const char* bytes;
    bool valid;
    // Expected output, also in hex; efbfbd is U+FFFD. In e28261 the cut-short e282 gives one
    // replacement and 61 is kept, while in eda080 no two bytes form a valid start, so each gets
    // its own.
    const char* lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"616263", true, "616263"},
      {"c3a9", true, "c3a9"},
      {"c3", false, "efbfbd"},
      {"c0af", false, "efbfbdefbfbd"},
      {"eda080", false, "efbfbdefbfbdefbfbd"},
      {"f4908080", false, "efbfbdefbfbdefbfbdefbfbd"},
      {"f09f9880", true, "f09f9880"},
      {"61ff62", false, "61efbfbd62"},
      {"e282", false, "efbfbd"},
      {"e282ac", true, "e282ac"},
      {"e28261", false, "efbfbd61"},
  };
  for (const auto& c : cases) {
    const auto bytes = vumo::core::encoding::hex_decode(c.bytes);
    ASSERT_TRUE(bytes.has_value()) << c.bytes;
    EXPECT_EQ(vumo::core::encoding::is_utf8(*bytes), c.valid) << c.bytes;
    const std::string lossy = vumo::core::encoding::lossy_utf8(*bytes);
    EXPECT_EQ(vumo::core::encoding::hex_encode(std::vector<std::uint8_t>(lossy.begin(), lossy.end())), c.lossy)
        << c.bytes;
  }
}
