/*
 * Pins down the session token format, the reasons a token is refused, and how claims travel
 * through a context to become a user address. Tokens come either from GenerateSessionToken or from
 * with_header, which signs arbitrary JSON so that a test can break one thing while the signature
 * still matches. Time is passed in as a fixed instant, so expiry doesn't depend on the machine's
 * clock. The signature is also compared with the openssl command's result, so the encoder isn't
 * checked just against its own decoder.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/auth/jwt.hpp"

namespace {

using namespace std::chrono_literals;
using zub::auth::ParseToken;
using Clock = std::chrono::system_clock;

const std::string kSecret = "test-secret-of-some-length";
// Expected claim values derive from this instant: iat is 1700000000 and exp is 604800 seconds, or
// seven days, later.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

// Any header and payload, HMAC-SHA256-signed with `secret`: what a client could send.
std::string with_header(const std::string& header_json, const std::string& payload_json, const std::string& secret) {
  const std::string input = zub::auth::Base64UrlEncode(header_json) + "." + zub::auth::Base64UrlEncode(payload_json);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), digest, &length);
  // The digest is binary and may hold zero bytes, so the string is built from the length HMAC
  // reported, not up to a terminator.
  return input + "." + zub::auth::Base64UrlEncode(std::string(reinterpret_cast<char*>(digest), length));
}

TEST(JwtTest, SessionTokenHasTheFixedHeaderAndClaimOrder) {
  const std::string token = zub::auth::GenerateSessionToken("aa11", "bb22", kSecret, kNow);
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  EXPECT_EQ(zub::auth::Base64UrlDecode(token.substr(0, first)).value(), R"({"alg":"HS256","typ":"JWT"})");
  // Compares the raw JSON text, so a change in claim order or spacing fails here even if the
  // values stay the same.
  EXPECT_EQ(zub::auth::Base64UrlDecode(token.substr(first + 1, second - first - 1)).value(),
            R"({"aud":"aa11","exp":1700604800,"iat":1700000000,"res":"bb22"})");
  EXPECT_EQ(token.find('='), std::string::npos);
  // Checked independently: the signature is HMAC-SHA256 over "header.payload".
  const std::string command = "printf '%s' '" + token.substr(0, second) + "' | openssl dgst -sha256 -hmac '" + kSecret +
                              "' -binary | base64 -w0 | tr '+/' '-_' | tr -d '='";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  // A 32-byte HMAC-SHA256 digest takes 43 base64url characters without padding, so one read into
  // this buffer has room for the whole signature.
  const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(buffer, read), token.substr(second + 1));
}

TEST(JwtTest, ValidForExactlyItsLifetime) {
  const std::string token = zub::auth::GenerateSessionToken("aa11", "bb22", kSecret, kNow);
  const auto claims = ParseToken(token, kSecret, kNow + 604799s);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ((*claims)["aud"], "aa11");
  // The expiry instant itself is already too late: at 604799 seconds the token passes, at 604800
  // it doesn't.
  EXPECT_FALSE(ParseToken(token, kSecret, kNow + 604800s).has_value());
}

TEST(JwtTest, RefusedTokens) {
  const std::string good = zub::auth::GenerateSessionToken("aa11", "bb22", kSecret, kNow);
  // Expires long after kNow, so the cases that use it with an altered header can't fail for their
  // dates.
  const std::string payload = R"({"aud":"aa11","exp":1800000000})";
  struct Case {
    const char* name;
    std::string token;
    const char* error_part;
  };
  // The with_header cases are signed with kSecret, so a wrong signature can't be what refuses
  // them: the HS384 one, for example, fails for its algorithm name. The tampered case does the
  // reverse, placing a new payload between the header and signature of a good token. The expired
  // token is one second past its exp, and the early one is 100 seconds short of its nbf.
  const Case cases[] = {
      {"other secret", zub::auth::GenerateSessionToken("aa11", "bb22", "another-secret", kNow), "signature is invalid"},
      {"alg none unsigned", with_header(R"({"alg":"none","typ":"JWT"})", payload, kSecret).substr(0, good.rfind('.') + 1),
       "unexpected signing method: none"},
      {"alg none", with_header(R"({"alg":"none"})", payload, kSecret), "unexpected signing method: none"},
      {"alg HS384", with_header(R"({"alg":"HS384","typ":"JWT"})", payload, kSecret), "unexpected signing method: HS384"},
      {"alg RS256", with_header(R"({"alg":"RS256"})", payload, kSecret), "unexpected signing method"},
      {"alg missing", with_header(R"({"typ":"JWT"})", payload, kSecret), "unverifiable"},
      {"expired", with_header(R"({"alg":"HS256"})", R"({"exp":1699999999})", kSecret), "expired"},
      {"not yet valid", with_header(R"({"alg":"HS256"})", R"({"nbf":1700000100})", kSecret), "not valid yet"},
      {"exp not a number", with_header(R"({"alg":"HS256"})", R"({"exp":"soon"})", kSecret), "invalid claims"},
      {"payload not an object", with_header(R"({"alg":"HS256"})", R"([1,2])", kSecret), "malformed"},
      {"two segments", good.substr(0, good.rfind('.')), "malformed"},
      {"four segments", good + ".x", "malformed"},
      {"padded signature", good + "=", "malformed"},
      {"bad character", "!" + good, "malformed"},
      {"tampered payload", good.substr(0, good.find('.') + 1) + zub::auth::Base64UrlEncode(R"({"aud":"zz"})") +
                               good.substr(good.rfind('.')),
       "signature is invalid"},
      {"empty", "", "malformed"},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseToken(c.token, kSecret, kNow);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    // Looks for a fragment of the message, so wording around it may change, but a token refused
    // for another reason still fails the test.
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.name << ": " << parsed.error();
  }
}

// Verification keeps the last secret keyed: a different secret, of any length, must be used as
// given on the very next call.
TEST(JwtTest, EachCallUsesItsOwnSecret) {
  const std::string good = zub::auth::GenerateSessionToken("aa11", "bb22", kSecret, kNow);
  const std::string secret(kSecret);
  // The first two differ from the real secret by one character at the end, which would catch a
  // comparison by prefix or length. The 200-byte one exceeds the 64-byte block of SHA-256, where
  // HMAC hashes the key first.
  for (const std::string& other : {secret + "x", secret.substr(0, secret.size() - 1), std::string(), std::string(200, 'k')}) {
    // Leaves kSecret as the last one used, so the next call would wrongly accept the token if it
    // reused that key.
    EXPECT_TRUE(ParseToken(good, kSecret, kNow).has_value());
    EXPECT_FALSE(ParseToken(good, other, kNow).has_value()) << other;
    const std::string signed_by_other = zub::auth::GenerateSessionToken("aa11", "bb22", other, kNow);
    EXPECT_TRUE(ParseToken(signed_by_other, other, kNow).has_value()) << other;
    // Same check in the other direction, right after a success with the other secret.
    EXPECT_FALSE(ParseToken(signed_by_other, kSecret, kNow).has_value()) << other;
  }
}

TEST(JwtTest, Base64UrlIsStrict) {
  // The bits 11111011 11111111 split into 62, 63 and 60 (the last padded with two zero bits),
  // which gives -, _ and 8. The first two are where base64url departs from plain base64.
  EXPECT_EQ(zub::auth::Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(zub::auth::Base64UrlDecode("-_8").value(), "\xfb\xff");
  EXPECT_FALSE(zub::auth::Base64UrlDecode("-_8=").has_value());
  EXPECT_FALSE(zub::auth::Base64UrlDecode("-_9").has_value());  // non-canonical trailing bits
  EXPECT_EQ(zub::auth::Base64UrlDecode("QQ").value(), "A");
  // R is 17, binary 010001, so its four unused low bits aren't zero. Accepting it would let QQ and
  // QR both decode to A, giving one token several spellings.
  EXPECT_FALSE(zub::auth::Base64UrlDecode("QR").has_value());
  EXPECT_EQ(zub::auth::Base64UrlDecode("QUI").value(), "AB");
  EXPECT_FALSE(zub::auth::Base64UrlDecode("QUJ").has_value());
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(zub::auth::Base64UrlDecode("a").has_value());
  EXPECT_EQ(zub::auth::Base64UrlDecode("").value(), "");
}

TEST(AuthContextTest, UserAddressFromClaims) {
  using zub::auth::GetUserAddressFromContext;
  const zub::auth::Context empty;
  EXPECT_FALSE(zub::auth::ClaimsFromContext(empty).has_value());
  const auto no_claims = GetUserAddressFromContext(empty);
  ASSERT_FALSE(no_claims.has_value());
  // Is matches the kind of error even though the text adds a detail, so callers can branch on the
  // kind without parsing the message.
  EXPECT_TRUE(no_claims.error().Is(zub::auth::ErrNoAuthentication()));
  EXPECT_EQ(no_claims.error().text(), "could not authenticate user: no claims found in context");

  struct Case {
    const char* claims;
    const zub::errors::Error* expected;
    const char* text;
  };
  // A missing aud counts as no authentication, whereas one that is present but not a string, or is
  // empty, counts as an empty address.
  const Case cases[] = {
      {R"({"res":"x"})", &zub::auth::ErrNoAuthentication(), "could not authenticate user: 'aud' claim not found in token"},
      {R"({"aud":7})", &zub::auth::ErrEmptyUserAddress(), "empty user address: 'aud' claim is not a string"},
      {R"({"aud":""})", &zub::auth::ErrEmptyUserAddress(), "empty user address: 'aud' claim is empty"},
  };
  for (const Case& c : cases) {
    // Every case derives from the same empty context, so claims from an earlier case can't leak
    // into the next.
    const auto context = zub::auth::NewContextWithClaims(empty, nlohmann::json::parse(c.claims));
    const auto address = GetUserAddressFromContext(context);
    ASSERT_FALSE(address.has_value()) << c.claims;
    EXPECT_TRUE(address.error().Is(*c.expected)) << c.claims;
    EXPECT_EQ(address.error().text(), c.text);
  }
  const auto context = zub::auth::NewContextWithClaims(empty, nlohmann::json::parse(R"({"aud":"00ab"})"));
  EXPECT_EQ(GetUserAddressFromContext(context).value(), "00ab");
  EXPECT_FALSE(zub::auth::ClaimsFromContext(empty).has_value());  // the parent is unchanged
}

}  // namespace

