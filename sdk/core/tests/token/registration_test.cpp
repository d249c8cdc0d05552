#include "token/registration.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace vumo::core;
using namespace vumo::core::token;
using keypair::SigningKeyPair;

struct Keys {
  SigningKeyPair issuer = SigningKeyPair::generate();
  SigningKeyPair subject = SigningKeyPair::generate();
  SigningKeyPair registered = SigningKeyPair::generate();
};

// Laid out by hand from the format rather than by any issuer in the code base; `padding`
// extra bytes sit between the addresses and the signature.
Bytes registration_token(const Keys& keys, std::size_t padding = 0) {
  Bytes bytes(kRegistrationSignatureAt + padding, 0);
  bytes[0] = 1;
  bytes[1] = 6;
  for (std::size_t i = 6; i < 42; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  std::copy(keys.subject.public_key.begin(), keys.subject.public_key.end(), bytes.begin() + 42);
  std::copy(keys.registered.public_key.begin(), keys.registered.public_key.end(), bytes.begin() + 75);
  std::copy(keys.issuer.public_key.begin(), keys.issuer.public_key.end(), bytes.begin() + 108);
  const auto signature = keys.issuer.sign(bytes);
  bytes.insert(bytes.end(), signature->begin(), signature->end());
  return bytes;
}

Token decoded(const Bytes& bytes) { return Token::decode(bytes).value(); }

TEST(RegistrationToken, AcceptedTokenGivesItsThreeAddresses) {
  const Keys keys;
  for (const std::size_t padding : {0u, 5u}) {
    const Bytes bytes = registration_token(keys, padding);
    ASSERT_EQ(bytes.size(), 205u + padding);
    auto checked = check_registration_token(decoded(bytes), keys.registered.public_key);
    ASSERT_TRUE(checked.has_value()) << checked.error().name();
    EXPECT_EQ(checked->for_address, keys.subject.public_key);
    EXPECT_EQ(checked->to_address, keys.registered.public_key);
    EXPECT_EQ(checked->from_address, keys.issuer.public_key);
  }
}

TEST(RegistrationToken, EachCheckRefusesItsTampering) {
  const Keys keys;
  const SigningKeyPair stranger = SigningKeyPair::generate();
  struct Case {
    std::string name;
    std::function<void(Bytes&)> tamper;
    SdkErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"header only", [](Bytes& b) { b.resize(42); }, SdkErrorKind::TokenEncodingInvalid},
      {"cut inside the issuer", [](Bytes& b) { b.resize(120); }, SdkErrorKind::TokenEncodingInvalid},
      {"addresses without signature", [](Bytes& b) { b.resize(141); }, SdkErrorKind::TokenEncodingInvalid},
      {"one byte short", [](Bytes& b) { b.resize(204); }, SdkErrorKind::TokenEncodingInvalid},
      {"another registered key",
       [&](Bytes& b) { std::copy(stranger.public_key.begin(), stranger.public_key.end(), b.begin() + 75); },
       SdkErrorKind::TokenBearerMismatch},
      {"signature changed", [](Bytes& b) { b.back() ^= 1; }, SdkErrorKind::TokenSignatureInvalid},
      {"expiry changed after signing", [](Bytes& b) { b[40] ^= 1; }, SdkErrorKind::TokenSignatureInvalid},
      {"subject changed after signing", [](Bytes& b) { b[50] ^= 1; }, SdkErrorKind::TokenSignatureInvalid},
      {"issuer swapped for another key",
       [&](Bytes& b) { std::copy(stranger.public_key.begin(), stranger.public_key.end(), b.begin() + 108); },
       SdkErrorKind::TokenSignatureInvalid},
      {"issuer marked as an exchange key", [](Bytes& b) { b[108] = 1; }, SdkErrorKind::TokenSignatureInvalid},
  };
  for (const auto& c : cases) {
    Bytes bytes = registration_token(keys);
    c.tamper(bytes);
    auto checked = check_registration_token(decoded(bytes), keys.registered.public_key);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().kind(), c.expected) << c.name << ": " << checked.error().name();
  }
}

TEST(RegistrationToken, AnotherKindIsNoRegistration) {
  const Keys keys;
  const auto bearer = issue_bearer_token(keys.issuer, keys.registered.public_key, 0, 100).value();
  auto checked = check_registration_token(decoded(bearer), keys.registered.public_key);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), SdkErrorKind::TokenTypeInvalid);
}

}  // namespace
