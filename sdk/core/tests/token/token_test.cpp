#include "token/token.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>

#include "crypto/primitives.hpp"
#include "time/ntp.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::token;
using keypair::ExchangeKeyPair;
using keypair::SigningKeyPair;

std::int64_t le(const Bytes& b, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return static_cast<std::int64_t>(v);
}
Bytes slice(const Bytes& b, std::size_t at, std::size_t size) { return Bytes(b.begin() + at, b.begin() + at + size); }

// Checks the common header and the trailing signature by `issuer`.
void expect_signed_token(const Bytes& t, WireType type, std::uint32_t flags, std::int64_t issued,
                         std::int64_t expires, const SigningKeyPair& issuer) {
  ASSERT_GE(t.size(), 42u + 64u);
  EXPECT_EQ(t[0], 1);
  EXPECT_EQ(t[1], static_cast<std::uint8_t>(type));
  EXPECT_EQ(le(t, 2, 4), flags);
  EXPECT_EQ(le(t, 26, 8), issued);
  EXPECT_EQ(le(t, 34, 8), expires);
  const Bytes signed_part = slice(t, 0, t.size() - 64);
  EXPECT_TRUE(keypair::verify_signature(issuer.public_key, signed_part, slice(t, t.size() - 64, 64)));
}

TEST(Token, DecodeMapsWireTypesToStoredKinds) {
  struct Case {
    Bytes bytes;
    std::optional<TokenKind> kind;
    SdkErrorKind error;
  };
  const Case cases[] = {
      {{1, 1}, TokenKind::Authentication, {}},
      {{1, 2, 9, 9}, TokenKind::Bearer, {}},
      {{1, 3}, TokenKind::Push, {}},
      {{1, 4}, TokenKind::Subscription, {}},
      {{1, 5}, TokenKind::Presented, {}},
      {{1, 6}, TokenKind::Registration, {}},
      {{1, 7}, std::nullopt, SdkErrorKind::TokenTypeInvalid},
      {{1, 0}, std::nullopt, SdkErrorKind::TokenTypeInvalid},
      {{2, 1}, std::nullopt, SdkErrorKind::TokenVersionInvalid},
      {{2}, std::nullopt, SdkErrorKind::TokenVersionInvalid},
      {{}, std::nullopt, SdkErrorKind::TokenVersionInvalid},
      {{1}, std::nullopt, SdkErrorKind::TokenTypeInvalid},
  };
  for (const auto& c : cases) {
    auto token = Token::decode(c.bytes);
    if (c.kind) {
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ(token->kind(), *c.kind);
      EXPECT_EQ(token->encode(), c.bytes);
      EXPECT_FALSE(token->issued().has_value());  // shorter than the header
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error(), c.error);
    }
  }
  EXPECT_EQ(static_cast<int>(*kind_of_wire_type(2)), 2);
  EXPECT_EQ(static_cast<int>(*kind_of_wire_type(3)), 1);
  EXPECT_EQ(static_cast<int>(*kind_of_wire_type(4)), 3);
}

TEST(Token, AuthenticationToken) {
  Authenticator authenticator;
  const Bytes payload{'r', 'e', 'q'};
  auto none = issue_authentication_token(authenticator, payload);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->authentication.empty());
  EXPECT_FALSE(none->identity_token.has_value());

  authenticator.set_registration_token(Bytes{1, 6, 7});
  none = issue_authentication_token(authenticator, payload);
  EXPECT_TRUE(none->authentication.empty());
  EXPECT_EQ(none->identity_token, (Bytes{1, 6, 7}));

  const auto pair = SigningKeyPair::generate();
  authenticator.set_keypair(pair);
  auto first = issue_authentication_token(authenticator, payload);
  auto second = issue_authentication_token(authenticator, payload);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const Bytes& t = first->authentication;
  ASSERT_EQ(t.size(), 171u);
  const std::int64_t issued = le(t, 26, 8);
  EXPECT_NEAR(static_cast<double>(issued), static_cast<double>(time::ntp::network_now_unix_seconds()), 2.0);
  expect_signed_token(t, WireType::Authentication, 0, issued, issued + 30, pair);
  const auto digest = crypto::sha3_256(payload);
  EXPECT_EQ(slice(t, 42, 32), Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(slice(t, 74, 33), pair.public_key);
  EXPECT_EQ(first->identity_token, (Bytes{1, 6, 7}));
  // Same payload, same second: still unique.
  EXPECT_NE(slice(t, 6, 20), slice(second->authentication, 6, 20));
  EXPECT_NE(slice(t, 107, 64), slice(second->authentication, 107, 64));

  auto broken = pair;
  broken.secret_key.resize(32);
  authenticator.set_keypair(broken);
  EXPECT_EQ(issue_authentication_token(authenticator, payload).error(), SdkErrorKind::KeyPairDataIncorrectLength);
}

TEST(Token, BearerAndSubscriptionTokens) {
  const auto issuer = SigningKeyPair::generate();
  const auto bearer = SigningKeyPair::generate().public_key;

  auto with = issue_bearer_token(issuer, ByteView(bearer), 100, 200);
  ASSERT_TRUE(with.has_value());
  ASSERT_EQ(with->size(), 172u);
  expect_signed_token(*with, WireType::Bearer, 0, 100, 200, issuer);
  EXPECT_EQ(slice(*with, 42, 33), bearer);
  EXPECT_EQ(slice(*with, 75, 33), issuer.public_key);

  auto anyone = issue_bearer_token(issuer, std::nullopt, 100, kNeverExpires);
  ASSERT_TRUE(anyone.has_value());
  ASSERT_EQ(anyone->size(), 139u);
  expect_signed_token(*anyone, WireType::Bearer, 4, 100, kNeverExpires, issuer);
  EXPECT_EQ(slice(*anyone, 42, 33), issuer.public_key);
  EXPECT_EQ(Token::decode(*anyone)->expires(), kNeverExpires);

  auto subscription = issue_subscription_token(issuer, bearer, 50);
  ASSERT_TRUE(subscription.has_value());
  ASSERT_EQ(subscription->size(), 172u);
  expect_signed_token(*subscription, WireType::Subscription, 0, 50, kNeverExpires, issuer);
  EXPECT_EQ(slice(*subscription, 42, 33), bearer);
  EXPECT_EQ(slice(*subscription, 75, 33), issuer.public_key);

  const Bytes short_key(32, 0);
  EXPECT_EQ(issue_bearer_token(issuer, ByteView(short_key), 1, 2).error(), SdkErrorKind::KeyPairPublicKeyInvalidLength);
  EXPECT_EQ(issue_subscription_token(issuer, short_key, 1).error(), SdkErrorKind::KeyPairPublicKeyInvalidLength);
}

TEST(Token, PushTokens) {
  const auto issuer = SigningKeyPair::generate();
  const auto bearer = SigningKeyPair::generate().public_key;
  const auto recipient = ExchangeKeyPair::generate();
  const auto push_key = ExchangeKeyPair::generate().public_key;
  const Bytes payload(10, 'p');

  for (bool with_bearer : {true, false}) {
    for (bool option : {false, true}) {
      auto t = issue_push_token(issuer, with_bearer ? std::optional<ByteView>(bearer) : std::nullopt,
                                recipient.public_key, push_key, 10, 20, option, payload);
      ASSERT_TRUE(t.has_value());
      ASSERT_EQ(t->size(), (with_bearer ? 255u : 222u) + payload.size());
      const std::uint32_t flags = with_bearer ? (option ? 2 : 0) : 4;
      expect_signed_token(*t, WireType::Push, flags, 10, 20, issuer);
      const std::size_t l = static_cast<std::size_t>(le(*t, 42, 2));
      ASSERT_EQ(l, payload.size() + 48);
      Bytes opened(payload.size());
      ASSERT_EQ(crypto_box_seal_open(opened.data(), t->data() + 44, l, recipient.public_key.data() + 1,
                                     recipient.secret_key.data()),
                0);
      EXPECT_EQ(opened, payload);
      EXPECT_EQ(*Token::push_key_bytes(*t), push_key);
      EXPECT_EQ(slice(*t, 77 + l, 33), with_bearer ? bearer : issuer.public_key);
      if (with_bearer) {
        EXPECT_EQ(slice(*t, 110 + l, 33), issuer.public_key);
      }
      EXPECT_EQ(Token::decode(*t)->kind(), TokenKind::Push);

      // Truncated anywhere before the end of the push key: refused, never read past the end.
      for (std::size_t cut : {std::size_t{0}, std::size_t{43}, std::size_t{44}, 44 + l + 32}) {
        EXPECT_EQ(Token::push_key_bytes(slice(*t, 0, cut)).error(), SdkErrorKind::TokenEncodingInvalid);
      }
    }
  }

  const Bytes largest(65535 - 48, 0);
  auto big = issue_push_token(issuer, std::nullopt, recipient.public_key, push_key, 0, 1, false, largest);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(le(*big, 42, 2), 65535);
  const Bytes too_large(65535 - 47, 0);
  EXPECT_EQ(issue_push_token(issuer, std::nullopt, recipient.public_key, push_key, 0, 1, false, too_large).error(),
            SdkErrorKind::TokenEncodingInvalid);
  EXPECT_EQ(issue_push_token(issuer, std::nullopt, issuer.public_key, push_key, 0, 1, false, payload).error(),
            SdkErrorKind::KeyPairAlgorithmUnknown);
}

}  // namespace
