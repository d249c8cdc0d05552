#include "crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "halt/halt.hpp"

namespace vumo::core::crypto {

namespace {

// Brought up as the library is loaded, before anything else of the process's can bring it up
// with an exit handler: without one, the crypto library is never torn down, and every thread,
// the application's own in their exit code among them, may use it until the process is gone.
// Where the application brought it up before loading the library, its handler stays.
[[gnu::constructor(101)]] void bring_up_without_exit_handler() {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// Algorithm objects are fetched once per process: fetching them on every call costs more
// than hashing a short message.
struct Algorithms {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_CIPHER* aes128_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* aes256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);

  Algorithms() {
    if (!sha256 || !sha3_256 || !aes128_gcm || !aes256_gcm || !hmac) std::abort();
    if (sodium_init() < 0) std::abort();
  }

  void free() const {
    EVP_MD_free(sha256);
    EVP_MD_free(sha3_256);
    EVP_CIPHER_free(aes128_gcm);
    EVP_CIPHER_free(aes256_gcm);
    EVP_MAC_free(hmac);
  }
};

// Made by whichever thread comes first, without a lock: a thread of the library's that the
// exit stops inside the fetch holds nothing that another thread waits for. Never freed.
const Algorithms& algorithms() {
  static constinit std::atomic<const Algorithms*> made{nullptr};
  if (const Algorithms* ready = made.load(std::memory_order_acquire)) return *ready;
  const halt::Pass pass;
  const auto* mine = new Algorithms;
  const Algorithms* first = nullptr;
  if (made.compare_exchange_strong(first, mine, std::memory_order_acq_rel, std::memory_order_acquire)) return *mine;
  mine->free();
  delete mine;
  return *first;
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

std::array<std::uint8_t, 32> digest(const EVP_MD* md, ByteView data) {
  const halt::Pass pass;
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

// HMAC-SHA256 on a context each thread makes once: building a MAC or KDF context per call
// costs more than the MAC of a short input, and the key schedules call it many times per
// message. Re-keying resets the context, so nothing of one call reaches the next. A plain
// pointer, freed (in a pass, like any use of the crypto library) by an object beside it when
// the thread ends: a thread that ends the process goes on after its thread-local objects are
// destroyed (exit destroys them before it runs the exit handlers), and one made then is the
// process's to take.
constinit thread_local EVP_MAC_CTX* thread_mac = nullptr;

struct ThreadMacRelease {
  bool armed = false;
  ~ThreadMacRelease() {
    if (thread_mac == nullptr) return;
    const halt::Pass pass;
    EVP_MAC_CTX_free(std::exchange(thread_mac, nullptr));
  }
};
thread_local ThreadMacRelease thread_mac_release;

// Only inside a pass.
EVP_MAC_CTX* thread_hmac_context() {
  if (thread_mac != nullptr) return thread_mac;
  EVP_MAC_CTX* made = EVP_MAC_CTX_new(algorithms().hmac);
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  if (made == nullptr || EVP_MAC_CTX_set_params(made, params) != 1) std::abort();
  // Made with the first context, so that the thread's end frees it.
  thread_mac_release.armed = true;
  thread_mac = made;
  return made;
}

// HMAC-SHA256(key, first | second | third) into `out`.
bool hmac_into(ByteView key, ByteView first, ByteView second, std::span<std::uint8_t, 32> out,
               ByteView third = {}) {
  const halt::Pass pass;
  EVP_MAC_CTX* ctx = thread_hmac_context();
  static const std::uint8_t empty_key = 0;
  std::size_t length = 0;
  // OpenSSL takes a null key as "keep the previous one"; an empty key must still re-key.
  const unsigned char* key_data = key.empty() ? &empty_key : key.data();
  if (EVP_MAC_init(ctx, key_data, key.size(), nullptr) != 1) return false;
  for (ByteView part : {first, second, third}) {
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) return false;
  }
  return EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == 32;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) { return digest(algorithms().sha256, data); }

std::array<std::uint8_t, 32> sha3_256(ByteView data) { return digest(algorithms().sha3_256, data); }

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  if (!hmac_into(key, data, {}, out)) std::abort();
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
  // RFC 5869: T(i) = HMAC(PRK, T(i-1) | info | i), each block made on the thread's MAC
  // context rather than a KDF context built for the one call.
  std::array<std::uint8_t, 32> block{};
  std::size_t written = 0;
  for (std::uint8_t counter = 1; written < length; ++counter) {
    const std::uint8_t counter_byte[] = {counter};
    const ByteView previous = counter == 1 ? ByteView() : ByteView(block);
    if (!hmac_into(pseudo_random_key, previous, info, block, counter_byte)) {
      sodium_memzero(block.data(), block.size());
      return std::nullopt;
    }
    const std::size_t take = std::min(block.size(), length - written);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(written));
    written += take;
  }
  sodium_memzero(block.data(), block.size());
  return out;
}

std::optional<Bytes> aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data) {
  const EVP_CIPHER* cipher = gcm_for_key(key.size());
  if (!cipher || nonce.size() != 12) return std::nullopt;
  const halt::Pass pass;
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
  const halt::Pass pass;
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
  // An empty span may have no storage at all, and libsodium declares the buffer never null.
  if (out.empty()) return;
  algorithms();  // sodium_init
  randombytes_buf(out.data(), out.size());
}

bool constant_time_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace vumo::core::crypto
