// The length a token needs to be filed, per type: exactly enough bytes files it, one fewer
// is refused before any address is read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "token/filing.hpp"

namespace vumo::core::token {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes token_of(std::uint8_t type, std::uint32_t flags, std::size_t size, std::uint16_t sealed_length) {
  Bytes token(size, 0xee);
  token[0] = 1;
  token[1] = type;
  for (std::size_t i = 0; i < 4 && 2 + i < size; ++i) token[2 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
  if (size > 43) {
    token[42] = static_cast<std::uint8_t>(sealed_length);
    token[43] = static_cast<std::uint8_t>(sealed_length >> 8);
  }
  return token;
}

TEST(TokenFiling, EachTypeNeedsExactlyTheBytesItsAddressesOccupy) {
  constexpr std::uint16_t sealed = 53;
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint32_t flags;
    std::size_t needed;
    TokenKind kind;
  };
  const std::vector<Case> cases = {
      {"authentication", 1, 0, 107, TokenKind::Authentication},
      {"bearer", 2, 0, 108, TokenKind::Bearer},
      {"bearer without bearer", 2, kFlagNoBearer, 75, TokenKind::Bearer},
      {"push", 3, 0, 143 + sealed, TokenKind::Push},
      {"push without bearer", 3, kFlagNoBearer, 110 + sealed, TokenKind::Push},
      {"subscription", 4, 0, 108, TokenKind::Subscription},
      {"type 5", 5, 0, 2, TokenKind::Presented},
      {"registration", 6, 0, 141, TokenKind::Registration},
  };
  const Bytes given(33, 0x11);
  for (const auto& [name, type, flags, needed, kind] : cases) {
    auto filed = filing_of(token_of(type, flags, needed, sealed), given, given, given);
    ASSERT_TRUE(filed) << name;
    EXPECT_EQ(filed->kind, kind) << name;
    EXPECT_EQ(filed->from_address.size(), 33u) << name;
    EXPECT_EQ(filed->to_address.size(), 33u) << name;
    EXPECT_EQ(filed->for_address.size(), 33u) << name;
    EXPECT_EQ(filed->required_keypair.has_value(), type == 6) << name;
    if (needed > 2) {
      auto short_one = filing_of(token_of(type, flags, needed - 1, sealed), given, given, given);
      ASSERT_FALSE(short_one) << name;
      EXPECT_EQ(short_one.error().kind(), SdkErrorKind::TokenEncodingInvalid) << name;
    }
  }
  EXPECT_EQ(filing_of(token_of(7, 0, 200, 0), given, given, given).error().kind(), SdkErrorKind::TokenTypeInvalid);
  EXPECT_EQ(filing_of(Bytes{1}, given, given, given).error().kind(), SdkErrorKind::TokenEncodingInvalid);
}

TEST(TokenFiling, PushRegistrationIsPlatformAddressAndDeviceTokenAndMustFitTheSealedLength) {
  const Bytes address(33, 0x22);
  auto payload = push_registration_payload(PushPlatform::Apns, address, Bytes{'a', 'b'});
  ASSERT_TRUE(payload);
  Bytes expected(1 + address.size() + 2);
  expected[0] = 1;
  std::copy(address.begin(), address.end(), expected.begin() + 1);
  expected[34] = 'a';
  expected[35] = 'b';
  EXPECT_EQ(*payload, expected);
  // The sealed form adds 48 bytes and must fit 16 bits: a 65,453-byte device token is the last.
  EXPECT_TRUE(push_registration_payload(PushPlatform::Fcm, address, Bytes(65453, 'x')));
  EXPECT_EQ(push_registration_payload(PushPlatform::Fcm, address, Bytes(65454, 'x')).error().kind(),
            SdkErrorKind::TokenEncodingInvalid);
}

}  // namespace
}  // namespace vumo::core::token
