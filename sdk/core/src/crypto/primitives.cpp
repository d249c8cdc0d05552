#include "crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vumo::core::crypto {

namespace {

// Algorithm objects are fetched once per process: fetching them on every call costs more
// than hashing a short message.
struct Algorithms {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_CIPHER* aes128_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* aes256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);

  Algorithms() {
    if (!sha256 || !sha3_256 || !aes128_gcm || !aes256_gcm || !hmac || !hkdf) std::abort();
    if (sodium_init() < 0) std::abort();
  }
};

const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

std::array<std::uint8_t, 32> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 || length != 32) std::abort();
  return out;
}

const EVP_CIPHER* gcm_for_key(std::size_t key_length) {
  if (key_length == 16) return algorithms().aes128_gcm;
  if (key_length == 32) return algorithms().aes256_gcm;
  return nullptr;
}

// OpenSSL's parameter arrays want non-const pointers even for inputs it only reads.
void* mutable_data(ByteView bytes) {
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) { return digest(algorithms().sha256, data); }

std::array<std::uint8_t, 32> sha3_256(ByteView data) { return digest(algorithms().sha3_256, data); }

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().hmac);
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 32> out{};
  std::size_t length = 0;
  const bool ok = ctx && EVP_MAC_init(ctx, static_cast<const unsigned char*>(mutable_data(key)), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == 32;
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();
  return out;
}

std::array<std::uint8_t, 32> hkdf_sha256_extract(ByteView salt, ByteView input_key_material) {
  // HKDF-Extract is HMAC(salt, IKM); an empty salt means 32 zero bytes.
  static const std::array<std::uint8_t, 32> zero_salt{};
  return hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, input_key_material);
}

std::optional<Bytes> hkdf_sha256_expand(ByteView pseudo_random_key, ByteView info, std::size_t length) {
  if (length > 255 * 32) return std::nullopt;
  Bytes out(length);
  if (length == 0) return out;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(algorithms().hkdf);
  char digest_name[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_data(pseudo_random_key),
                                                  pseudo_random_key.size());
  // An empty info parameter is rejected by some providers; leaving it out means the same.
  if (!info.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_data(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Bytes> aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data) {
  const EVP_CIPHER* cipher = gcm_for_key(key.size());
  if (!cipher || nonce.size() != 12) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + 16);
  int length = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) return std::nullopt;
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, associated_data.data(), static_cast<int>(associated_data.size())) != 1)
    return std::nullopt;
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return std::nullopt;
    written = length;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1) return std::nullopt;
  return out;
}

std::optional<Bytes> aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag,
                                     ByteView associated_data) {
  const EVP_CIPHER* cipher = gcm_for_key(key.size());
  if (!cipher || nonce.size() != 12 || ciphertext_and_tag.size() < 16) return std::nullopt;
  const std::size_t body = ciphertext_and_tag.size() - 16;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  Bytes out(body);
  int length = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) return std::nullopt;
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, associated_data.data(), static_cast<int>(associated_data.size())) != 1)
    return std::nullopt;
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext_and_tag.data(), static_cast<int>(body)) != 1)
      return std::nullopt;
    written = length;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(ciphertext_and_tag.data() + body)) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) return std::nullopt;
  return out;
}

Bytes random_bytes(std::size_t length) {
  Bytes out(length);
  random_fill(out);
  return out;
}

void random_fill(std::span<std::uint8_t> out) {
  algorithms();  // sodium_init
  randombytes_buf(out.data(), out.size());
}

bool constant_time_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace vumo::core::crypto
