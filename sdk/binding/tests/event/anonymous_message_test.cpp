// Anonymous messages and their text form, on contents made through vumo.h.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event/encoding.hpp"
#include "event/event.hpp"
#include "support/contents.hpp"

namespace vumo::binding::event {
namespace {

message::Content chat(const char* text) { return testing::chatContent(text); }

// Without fill the tail length tells the leftover bytes: one byte gives two characters, two bytes
// give three. "f" is 0x66, bits 011001 10, read as 25 and, padded with zeros, 32: "Zg".
TEST(URLBase64, EncodesTheStandardVectorsWithoutFillAndWithTheUrlAlphabet) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      // Standard base64 writes these as "+/+/" and "+/8=".
      {"\xfb\xff\xbf", "-_-_"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [plain, encoded] : cases) {
    // Goes through unsigned bytes, since a plain char of 0xfb may be negative.
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(encodeURLBase64(bytes), encoded) << plain;
  }
}

TEST(BindingAnonymousMessage, KeepsACopyOfTheContentAFreshIdAndItsFlags) {
  // The content is destroyed when the lambda returns, so the checks below hold only if the message
  // has its own copy.
  AnonymousMessage message = [] {
    message::Content content = chat("hello");
    return NewAnonymousMessage(content);
  }();
  const auto id = message.ID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 20u);
  // Equal text still yields another id, so the id does not follow from the content alone.
  EXPECT_NE(NewAnonymousMessage(chat("hello")).ID(), id);
  const message::Content copy = message.Content();
  EXPECT_EQ(vumo_message_content_type_of(copy.native()), CONTENT_CHAT);

  EXPECT_EQ(message.Flags(), 0u);
  // Zero asks for no flag and therefore holds even when none is set.
  EXPECT_TRUE(message.HasFlags(0));
  message.SetFlags(0b101);
  EXPECT_EQ(message.Flags(), 0b101u);
  EXPECT_TRUE(message.HasFlags(0));
  EXPECT_TRUE(message.HasFlags(0b100));
  // HasFlags wants every bit asked for: 0b101 has bit 2 but lacks bit 1, so 0b110 fails.
  EXPECT_FALSE(message.HasFlags(0b110));
}

TEST(BindingAnonymousMessage, TextFormRoundTripsInTheUrlAlphabet) {
  const AnonymousMessage message = NewAnonymousMessage(chat("a text long enough to need every character"));
  const auto text = message.EncodeToString();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->find_first_of("+/="), std::string::npos) << *text;

  const auto decoded = AnonymousMessageDecodeFromString(*text);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->ID(), message.ID());
  EXPECT_EQ(decoded->EncodeToString().value_or(""), *text);
}

TEST(BindingAnonymousMessage, DecodingRefusesTextOutsideTheUrlAlphabetAndBytesThatAreNoMessage) {
  const AnonymousMessage message = NewAnonymousMessage(chat("x"));
  // A valid text to spoil: replacing its first character keeps the length, which leaves the
  // alphabet as the sole reason for refusal.
  const std::string text = *message.EncodeToString();
  struct Case {
    std::string input;
    std::uint32_t status;
  };
  const std::vector<Case> cases{
      {"+" + text.substr(1), STATUS_MESSAGE_ENCODING_INVALID},
      {"/" + text.substr(1), STATUS_MESSAGE_ENCODING_INVALID},
      {"ab\xff\xfe", STATUS_PARAMETER_INVALID_UTF8},
  };
  // The third input holds bytes that cannot occur in UTF-8, and it must report that rather than a
  // bad encoding.
  for (const auto& [input, status] : cases) {
    const auto decoded = AnonymousMessageDecodeFromString(input);
    ASSERT_FALSE(decoded) << input;
    EXPECT_EQ(decoded.error().Status(), status) << input;
  }
  // Valid base64 of bytes that are no anonymous message: the decoder's own status.
  const auto junk = AnonymousMessageDecodeFromString("AAAAAAAA");
  // Eight characters decode to six zero bytes, so the refusal comes after the base64 step. Which
  // status is reported stays open, as long as it is not zero.
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().IsStatus());
  EXPECT_NE(junk.error().Status(), 0u);
}

TEST(BindingAnonymousMessage, QrCodeIsRefusedForAContentOtherThanADiscoveryRequest) {
  const AnonymousMessage message = NewAnonymousMessage(chat("x"));
  for (QREncoding encoding : {QREncoding::QR_SVG, QREncoding::QR_UNICODE}) {
    const auto code = message.EncodeToQR(encoding);
    ASSERT_FALSE(code);
    EXPECT_TRUE(code.error().IsStatus());
  }
}

}  // namespace
}  // namespace vumo::binding::event
