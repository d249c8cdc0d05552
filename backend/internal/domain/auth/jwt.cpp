/*
 * Makes and checks HS256 session tokens of the form header.payload.signature. GenerateSessionToken
 * builds the claims and SignToken encodes and signs them; ParseToken goes the other way, checking
 * the header, then the signature, then the payload and its times. Both directions get their
 * signature from hmac_sha256, which keeps a keyed OpenSSL context per thread.
 */
#include "internal/domain/auth/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cmath>

#include "internal/encoding/encoding.hpp"

namespace zub::auth {

namespace {

// ParseToken compares a token's first part with the encoding of this exact text, and the alg in it
// must stay equal to kSigningMethod.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Looking the algorithm up and keying it cost several times more than signing a token, and
// every protected request checks one: each thread keeps the algorithm keyed with the last
// secret it used and restarts it per token.
class KeyedHmac {
 public:
  KeyedHmac() = default;
  ~KeyedHmac() { reset(); }
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;

  // False when OpenSSL could not provide or key the algorithm.
  bool start(std::string_view key) {
    // Same secret as last time: initialising with a null key restarts the computation and keeps
    // the key and digest already set.
    if (context_ != nullptr && key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0) {
      return EVP_MAC_init(context_, nullptr, 0, nullptr) == 1;
    }
    reset();
    static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (algorithm == nullptr) return false;
    context_ = EVP_MAC_CTX_new(algorithm);
    char digest[] = "SHA256";
    // The constructor takes a non-const char pointer, hence the local array; size 0 makes it
    // measure the string itself.
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    // An empty key is passed as a valid pointer: a null key means "no key given".
    static const unsigned char empty = 0;
    const auto* key_bytes = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    if (context_ == nullptr || EVP_MAC_init(context_, key_bytes, key.size(), parameters) != 1) {
      reset();
      return false;
    }
    // Remembered only once keying has succeeded, so key_ names the secret that context_ really
    // holds.
    key_.assign(key);
    return true;
  }

  EVP_MAC_CTX* get() const { return context_; }

  // Wipes the remembered secret before clearing it, as clear alone leaves the bytes in memory. It
  // may run on an instance that was never keyed, because freeing a null context does nothing.
  void reset() {
    EVP_MAC_CTX_free(context_);
    context_ = nullptr;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

 private:
  EVP_MAC_CTX* context_ = nullptr;
  std::string key_;
};

// Returns the 32 raw bytes of the digest, or an empty string when OpenSSL fails. On failure the
// context is dropped, so the next call keys a new one.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  thread_local KeyedHmac hmac;
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (!hmac.start(key) ||
      EVP_MAC_update(hmac.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(hmac.get(), digest, &length, sizeof digest) != 1) {
    hmac.reset();
    return {};  // which the verifier refuses
  }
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
  // The decoder took only alphabet characters, and a last group of two or three characters
  // carries four or two bits that no byte uses.
  if (text.size() % 4 == 2 || text.size() % 4 == 3) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto last = alphabet.find(text.back());
    // Two characters carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
    // leaving 2. "QQ" is the byte 0x41: Q is 16, and 16 & 15 is 0. "QR" would give the same byte,
    // but R is 17, and 17 & 15 is 1, so it is refused.
    const std::size_t unused_bits = text.size() % 4 == 2 ? 0x0f : 0x03;
    if (last == std::string_view::npos || (last & unused_bits) != 0) {
      return std::unexpected("illegal base64 data: non-canonical encoding");
    }
  }
  return out;
}

// The signature covers the encoded text, not the JSON. dump throws on a string that is not valid
// UTF-8, so the claims must hold valid text.
std::string SignToken(const nlohmann::ordered_json& claims, std::string_view secret) {
  const std::string signing_input =
      Base64UrlEncode(kHeader) + "." + Base64UrlEncode(claims.dump());
  return signing_input + "." + Base64UrlEncode(hmac_sha256(secret, signing_input));
}

std::string GenerateSessionToken(std::string_view document_address, std::string_view responder_address,
                                 std::string_view secret, std::chrono::system_clock::time_point issued_at) {
  // Whole seconds: a token issued at 1000 expires at 605800.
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
  // Without the npos case, first + 1 would wrap to 0 and the search would start over.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected("token is malformed: token contains an invalid number of segments");
  }
  // The header every session token carries, already known to name HS256.
  static const std::string signed_header = Base64UrlEncode(kHeader);
  // The usual header passes on a plain comparison, with no decoding or parsing. Any other
  // spelling, such as other key order or extra members, is decoded and accepted if its alg is
  // HS256.
  if (token.substr(0, first) != signed_header) {
    const auto header_bytes = Base64UrlDecode(token.substr(0, first));
    if (!header_bytes) return std::unexpected("token is malformed: could not base64 decode header");
    // With exceptions off, bad JSON yields a discarded value, which is_object reports as false.
    const Claims header = Claims::parse(*header_bytes, nullptr, false);
    if (!header.is_object()) return std::unexpected("token is malformed: could not JSON decode header");
    const auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string()) return std::unexpected("token is unverifiable: signing method (alg) is unavailable");
    if (alg->get<std::string>() != kSigningMethod) {
      return std::unexpected("token is unverifiable: unexpected signing method: " + alg->get<std::string>());
    }
  }

  const auto signature = Base64UrlDecode(token.substr(second + 1));
  if (!signature) return std::unexpected("token is malformed: could not base64 decode signature");
  // Computed over the first two parts as received, before the payload is decoded, so claims are
  // parsed only from a token whose signature matched.
  const std::string expected_signature = hmac_sha256(secret, token.substr(0, second));
  // The empty check matters when the HMAC failed: an empty signature part would otherwise equal
  // the empty result. The sizes must agree before CRYPTO_memcmp, which reads that many bytes from
  // both.
  if (expected_signature.empty() || signature->size() != expected_signature.size() ||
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
    // The moment of exp itself is already too late: with exp 605800 a token passes at 605799.5 and
    // fails at 605800. The nbf check below accepts its own moment.
    if (!(now_seconds < *exp)) return std::unexpected("token has invalid claims: token is expired");
  }
  if (claims.contains("nbf")) {
    const auto nbf = numeric_date(claims, "nbf");
    if (!nbf) return std::unexpected(nbf.error());
    if (now_seconds < *nbf) return std::unexpected("token has invalid claims: token is not valid yet");
  }
  // Only the times have been checked; whether aud is present and a non-empty string is for
  // GetUserAddressFromContext.
  return claims;
}

}  // namespace zub::auth
