#include "internal/domain/auth/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include "internal/encoding/encoding.hpp"

namespace zub::auth {

namespace {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty key is passed as a valid pointer: HMAC() treats a null key as "no key given".
  static const unsigned char empty = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&empty) : key.data();
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// A claim holding a time: a JSON number of Unix seconds.
std::expected<double, std::string> numeric_date(const Claims& claims, const char* name) {
  const auto& value = claims.at(name);
  if (!value.is_number()) return std::unexpected(std::string("token has invalid claims: invalid type for claim ") + name);
  return value.get<double>();
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) { return encoding::Base64Encode(bytes, encoding::Base64::RawURL); }

std::expected<std::string, std::string> Base64UrlDecode(std::string_view text) {
  auto out = encoding::Base64Decode(text, encoding::Base64::RawURL);
  if (!out) return out;
  // Non-canonical trailing bits would let two texts name one value; the encoder never makes them.
  if (Base64UrlEncode(*out) != text) return std::unexpected("illegal base64 data: non-canonical encoding");
  return out;
}

std::string SignToken(const nlohmann::ordered_json& claims, std::string_view secret) {
  const std::string signing_input =
      Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64UrlEncode(claims.dump());
  return signing_input + "." + Base64UrlEncode(hmac_sha256(secret, signing_input));
}

std::string GenerateSessionToken(std::string_view document_address, std::string_view responder_address,
                                 std::string_view secret, std::chrono::system_clock::time_point issued_at) {
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(issued_at.time_since_epoch()).count();
  nlohmann::ordered_json claims;
  claims["aud"] = document_address;
  claims["exp"] = iat + kSessionLifetime.count();
  claims["iat"] = iat;
  claims["res"] = responder_address;
  return SignToken(claims, secret);
}

std::expected<Claims, std::string> ParseToken(std::string_view token, std::string_view secret,
                                              std::chrono::system_clock::time_point now) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected("token is malformed: token contains an invalid number of segments");
  }
  const auto header_bytes = Base64UrlDecode(token.substr(0, first));
  if (!header_bytes) return std::unexpected("token is malformed: could not base64 decode header");
  const Claims header = Claims::parse(*header_bytes, nullptr, false);
  if (!header.is_object()) return std::unexpected("token is malformed: could not JSON decode header");
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return std::unexpected("token is unverifiable: signing method (alg) is unavailable");
  if (alg->get<std::string>() != kSigningMethod) {
    return std::unexpected("token is unverifiable: unexpected signing method: " + alg->get<std::string>());
  }

  const auto signature = Base64UrlDecode(token.substr(second + 1));
  if (!signature) return std::unexpected("token is malformed: could not base64 decode signature");
  const std::string expected_signature = hmac_sha256(secret, token.substr(0, second));
  if (signature->size() != expected_signature.size() ||
      CRYPTO_memcmp(signature->data(), expected_signature.data(), expected_signature.size()) != 0) {
    return std::unexpected("token signature is invalid: signature is invalid");
  }

  const auto payload_bytes = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload_bytes) return std::unexpected("token is malformed: could not base64 decode claim");
  Claims claims = Claims::parse(*payload_bytes, nullptr, false);
  if (!claims.is_object()) return std::unexpected("token is malformed: could not JSON decode claim");

  const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (claims.contains("exp")) {
    const auto exp = numeric_date(claims, "exp");
    if (!exp) return std::unexpected(exp.error());
    if (!(now_seconds < *exp)) return std::unexpected("token has invalid claims: token is expired");
  }
  if (claims.contains("nbf")) {
    const auto nbf = numeric_date(claims, "nbf");
    if (!nbf) return std::unexpected(nbf.error());
    if (now_seconds < *nbf) return std::unexpected("token has invalid claims: token is not valid yet");
  }
  return claims;
}

}  // namespace zub::auth
