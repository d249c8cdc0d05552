// Inputs on which the message fuzz target once failed, replayed through the same rules, and
// the decoding behaviour behind each fault.
#include <gtest/gtest.h>

#include "encoding/base64.hpp"
#include "encoding/hex.hpp"
#include "message/envelope.hpp"
#include "message_rules.hpp"

namespace vumo::core::message {
namespace {

Bytes hex(std::string_view text) { return *encoding::hex_decode(text); }

// Base64 as the fuzzer prints it. New crashes join at the end with what they showed.
constexpr const char* kCrashInputs[] = {
    // A six-byte key (an unknown field) that the pre-check accepted and the generated parser,
    // which reads keys of at most five bytes, refused.
    "/7D/jP+MAAA=",
};

TEST(MessageFuzzRegression, CrashInputsKeepEveryRule) {
  for (const char* text : kCrashInputs) {
    const auto input = encoding::base64_decode(text);
    ASSERT_TRUE(input.has_value()) << text;
    EXPECT_EQ(fuzz::broken_rule(*input), std::nullopt) << text;
  }
}

// The wire format lets a key or a length take up to ten bytes; such input decodes to what
// its minimal form decodes to, however deep the long varint sits.
TEST(MessageFuzzRegression, LongKeysAndLengthsDecodeLikeMinimalOnes) {
  struct Case {
    const char* hex;
    const char* minimal;
  };
  const Case cases[] = {
      {"9a808080800001" "61", "1a0161"},                      // content with a six-byte key
      {"1a818080808000" "61", "1a0161"},                      // content with a six-byte length
      {"2208" "8a808080800001" "41", "2203" "0a0141"},        // nested key: the entry's length changes
      {"22" "83808080808080808000" "0a0141", "2203" "0a0141"},  // ten-byte length of the entry
      {"33" "b8808080800001" "34" "1001", "1001"},            // inside an unknown group
      {"f8ffffff0f01" "c0808080800001" "1001", "1001"},       // unknown fields, five and six bytes
  };
  for (const auto& test_case : cases) {
    auto decoded = proto::Message::decode(hex(test_case.hex));
    ASSERT_TRUE(decoded.has_value()) << test_case.hex << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, *proto::Message::decode(hex(test_case.minimal))) << test_case.hex;
    EXPECT_EQ(fuzz::broken_rule(hex(test_case.hex)), std::nullopt) << test_case.hex;
  }
}

TEST(MessageFuzzRegression, KeysStillEndWithinTenBytesAndFitThirtyTwoBits) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {"8080808010", "failed to decode Protobuf message: invalid key value: 4294967296"},
      {"9a80808080808080808000", "failed to decode Protobuf message: invalid varint"},
      {"1a8180808080808080808000", "failed to decode Protobuf message: Message.content: invalid varint"},
  };
  for (const auto& test_case : cases) {
    auto decoded = proto::Message::decode(hex(test_case.hex));
    ASSERT_FALSE(decoded.has_value()) << test_case.hex;
    EXPECT_EQ(decoded.error().text, test_case.text);
  }
}

}  // namespace
}  // namespace vumo::core::message
