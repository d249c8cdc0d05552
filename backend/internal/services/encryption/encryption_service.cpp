#include "internal/services/encryption/encryption_service.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <utility>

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

// Setting a context up with the key (the cipher lookup, the AES key schedule, the GCM tables)
// costs several times more than sealing or opening one short address, and a list of users
// opens hundreds at once; so contexts are keyed once, kept, and given only a new nonce per use.
class EncryptionService::Contexts {
 public:
  Contexts(const std::vector<std::uint8_t>& key, bool sealing) : key_(key), sealing_(sealing) {}
  ~Contexts() {
    for (EVP_CIPHER_CTX* context : idle_) EVP_CIPHER_CTX_free(context);
  }
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;

  // A keyed context, or null when OpenSSL could not make one.
  CipherContext take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CipherContext context(idle_.back());
        idle_.pop_back();
        return context;
      }
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, sealing_) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key_.data(), nullptr, sealing_) != 1) {
      return nullptr;
    }
    return context;
  }

  void give_back(CipherContext context) {
    std::lock_guard lock(mutex_);
    // More idle contexts than threads that ever used them at once would only hold memory.
    if (idle_.size() < max_idle) idle_.push_back(context.release());
  }

 private:
  static constexpr std::size_t max_idle = 64;
  const std::vector<std::uint8_t>& key_;
  const int sealing_;
  std::mutex mutex_;
  std::vector<EVP_CIPHER_CTX*> idle_;
};

namespace {

// A keyed context for the length of one call, handed back afterwards.
template <class Pool>
class Lease {
 public:
  explicit Lease(Pool& pool) : pool_(pool), context_(pool.take()) {}
  ~Lease() {
    if (context_) pool_.give_back(std::move(context_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  EVP_CIPHER_CTX* get() const { return context_.get(); }
  // A context left in an unknown state by a failure is not handed back.
  void discard() { context_.reset(); }

 private:
  Pool& pool_;
  CipherContext context_;
};

}  // namespace

EncryptionService::EncryptionService(std::span<const std::uint8_t> key)
    : key_(key.begin(), key.end()),
      sealing_(std::make_unique<Contexts>(key_, true)),
      opening_(std::make_unique<Contexts>(key_, false)) {}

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
  Lease context(*sealing_);
  int written = 0;
  int finished = 0;
  if (context.get() == nullptr || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, nullptr, stored.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), stored.data() + nonce_size, &written,
                        reinterpret_cast<const unsigned char*>(email.data()), static_cast<int>(email.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), stored.data() + nonce_size + written, &finished) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                          stored.data() + nonce_size + email.size()) != 1) {
    context.discard();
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
  Lease context(*opening_);
  int written = 0;
  int finished = 0;
  if (context.get() == nullptr || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, nullptr, stored.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(email.data()), &written,
                        stored.data() + nonce_size, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(email.data()) + written, &finished) != 1) {
    context.discard();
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
