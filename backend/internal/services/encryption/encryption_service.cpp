#include "internal/services/encryption/encryption_service.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "internal/encoding/encoding.hpp"

namespace zub::encryption {

namespace {

struct CipherContextCloser {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextCloser>;

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

EncryptionService::EncryptionService(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()) {}

EncryptionService::~EncryptionService() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<std::shared_ptr<EncryptionService>, std::string> EncryptionService::NewEncryptionService(
    std::span<const std::uint8_t> key) {
  if (key.size() != key_size) return std::unexpected(std::string("encryption key must be 32 bytes"));
  if (EVP_aes_256_gcm() == nullptr) return std::unexpected("failed to create cipher: " + openssl_error());
  return std::shared_ptr<EncryptionService>(new EncryptionService(key));
}

std::expected<std::shared_ptr<EncryptionService>, std::string> EncryptionService::FromBase64Key(
    std::string_view key_text) {
  auto key = encoding::Base64Decode(key_text, encoding::Base64::Standard);
  if (!key) return std::unexpected(key.error());
  auto service = NewEncryptionService({reinterpret_cast<const std::uint8_t*>(key->data()), key->size()});
  OPENSSL_cleanse(key->data(), key->size());
  return service;
}

std::expected<std::vector<std::uint8_t>, std::string> EncryptionService::Encrypt(std::string_view email) const {
  std::vector<std::uint8_t> stored(nonce_size + email.size() + tag_size);
  if (RAND_bytes(stored.data(), static_cast<int>(nonce_size)) != 1) {
    return std::unexpected("failed to generate nonce: " + openssl_error());
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int finished = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key_.data(), stored.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), stored.data() + nonce_size, &written,
                        reinterpret_cast<const unsigned char*>(email.data()), static_cast<int>(email.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), stored.data() + nonce_size + written, &finished) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                          stored.data() + nonce_size + email.size()) != 1) {
    return std::unexpected("failed to encrypt: " + openssl_error());
  }
  return stored;
}

std::expected<std::string, std::string> EncryptionService::Decrypt(const std::vector<std::uint8_t>& stored) const {
  if (stored.size() < nonce_size) return std::unexpected(std::string("ciphertext too short"));
  // The authentication failure text stands for every way opening can fail, so a short
  // remainder, a changed byte and a wrong key are indistinguishable to the caller.
  const std::string failed = "failed to decrypt: cipher: message authentication failed";
  if (stored.size() < nonce_size + tag_size) return std::unexpected(failed);
  const std::size_t text_size = stored.size() - nonce_size - tag_size;
  std::string email(text_size, '\0');
  std::array<std::uint8_t, tag_size> tag{};
  std::copy(stored.end() - static_cast<std::ptrdiff_t>(tag_size), stored.end(), tag.begin());
  CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int finished = 0;
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key_.data(), stored.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(email.data()), &written,
                        stored.data() + nonce_size, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(email.data()) + written, &finished) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(email.data(), email.size());
    return std::unexpected(failed);
  }
  return email;
}

std::string EncryptionService::HashEmail(std::string_view email) const {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(email.data(), email.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return encoding::HexEncode({digest.data(), length});
}

}  // namespace zub::encryption
