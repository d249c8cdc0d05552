// The console's codec against RFC 4648's vectors, in both forms, and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/encoding/encoding.hpp"

namespace {

using zub::encoding::Base64;
using zub::encoding::Base64Decode;
using zub::encoding::Base64Encode;

TEST(Encoding, Base64RoundTripsTheStandardVectorsInBothForms) {
  // The last pair is made of the 6-bit values 62, 63, 62, 63, so it is the one that reaches both
  // characters in which the two alphabets differ.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, standard] : vectors) {
    EXPECT_EQ(Base64Encode(bytes, Base64::Standard), standard);
    EXPECT_EQ(Base64Decode(standard, Base64::Standard).value(), bytes) << standard;
    // The unpadded URL form is derived from the standard one: "Zg==" becomes "Zg" and "+/+/"
    // becomes "-_-_".
    std::string url = standard;
    while (!url.empty() && url.back() == '=') url.pop_back();
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(Base64Encode(bytes, Base64::RawURL), url);
    EXPECT_EQ(Base64Decode(url, Base64::RawURL).value(), bytes) << url;
  }
}

TEST(Encoding, Base64NamesTheFirstOffendingByte) {
  // An incomplete last group is reported at its first character (4 in "Zm9vY"), padding with more
  // text after it at its first '=' (2 in "Zg==Zm8=").
  const std::vector<std::tuple<std::string, Base64, std::size_t>> refused = {
      {"Zm9vY", Base64::Standard, 4}, {"Zm9v-_==", Base64::Standard, 4}, {"Zg==Zm8=", Base64::Standard, 2},
      {"Zm9vY", Base64::RawURL, 4},   {"Zm8=", Base64::RawURL, 3},       {"+/+/", Base64::RawURL, 0},
  };
  for (const auto& [text, form, offset] : refused) {
    const auto decoded = Base64Decode(text, form);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), "illegal base64 data at input byte " + std::to_string(offset)) << text;
  }
}

TEST(Encoding, HexIsLowerCase) {
  // 0x00 and 0x0f would come out short if a byte were written without its leading zero.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(zub::encoding::HexEncode(bytes), "000fa0ff");
  EXPECT_EQ(zub::encoding::HexEncode({}), "");
}

TEST(Encoding, HexDecodesEitherCaseAndNamesWhatIsWrong) {
  // The length is passed because the first byte is zero: built from the literal alone, the string
  // would end there and be empty.
  EXPECT_EQ(zub::encoding::HexDecode("000fA0fF"), std::string("\x00\x0f\xa0\xff", 4));
  EXPECT_EQ(zub::encoding::HexDecode(""), "");
  EXPECT_EQ(zub::encoding::HexDecode("0g").error(), "invalid hexadecimal byte 'g'");
  EXPECT_EQ(zub::encoding::HexDecode("abc").error(), "odd length hexadecimal text");
}

}  // namespace
