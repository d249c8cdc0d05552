/*
 * Checks the encryption service against OpenSSL used separately from it: sealed e-mails are opened
 * again through the EVP interface, and hashes are compared with the output of the openssl command.
 * The tests share one fixed key, which service() uses by default and open_independently() is given
 * explicitly, so a form sealed by one can be opened by the other. The remaining tests cover
 * refusals: changed bytes, another key, short input, keys of the wrong length and malformed Base64
 * key text.
 */
#include "internal/services/encryption/encryption_service.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using zub::encryption::EncryptionService;

// The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so they fit a byte without wrapping and no two
// are equal; a key read in the wrong order or cut short would not match.
std::vector<std::uint8_t> test_key() {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

std::shared_ptr<EncryptionService> service(const std::vector<std::uint8_t>& key = test_key()) {
  auto made = EncryptionService::NewEncryptionService(key);
  EXPECT_TRUE(made.has_value());
  return *made;
}

// Opens the stored form with OpenSSL directly, reading it as nonce(12) || ciphertext || tag(16).
std::optional<std::string> open_independently(const std::vector<std::uint8_t>& key,
                                              const std::vector<std::uint8_t>& stored) {
  // 28 is the 12-byte nonce plus the 16-byte tag. Without this check the subtraction below would
  // wrap around to a huge size for shorter input.
  if (stored.size() < 28) return std::nullopt;
  const std::size_t text_size = stored.size() - 28;
  std::string text(text_size, '\0');
  std::vector<std::uint8_t> tag(stored.end() - 16, stored.end());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0, finished = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set. The tag has to be in place before the final call, which returns 1 only if it
  // matches. The && chain stops at the first step that fails.
  bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), stored.data()) == 1 &&
            EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(text.data()), &written, stored.data() + 12,
                              static_cast<int>(text_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(text.data()) + written, &finished) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::nullopt;
  return text;
}

// Returns the command's standard output without trailing newlines and spaces, or an empty string
// if the pipe could not be opened.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(EncryptionService, StoredFormIsNonceCiphertextTagAndOpensWithOpenSslDirectly) {
  auto encryptor = service();
  // The ciphertext is as long as the text, so the stored size grows by exactly 28: the empty
  // e-mail gives 28 bytes, the long one of 313 characters gives 341.
  for (const std::string& email : std::vector<std::string>{"", "a@b.c", "admin@example.org", std::string(300, 'x') + "@long.example"}) {
    auto stored = encryptor->Encrypt(email);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), email.size() + 28) << email;
    EXPECT_EQ(open_independently(test_key(), *stored), email);
    EXPECT_EQ(encryptor->Decrypt(*stored), email);
  }
}

TEST(EncryptionService, FreshNonceEveryTimeButTheSameHash) {
  auto encryptor = service();
  auto first = encryptor->Encrypt("admin@example.org");
  auto second = encryptor->Encrypt("admin@example.org");
  ASSERT_TRUE(first && second);
  // The first 12 bytes are the nonce. It is compared on its own because a repeated nonce under one
  // key breaks GCM.
  EXPECT_NE(std::vector<std::uint8_t>(first->begin(), first->begin() + 12),
            std::vector<std::uint8_t>(second->begin(), second->begin() + 12));
  EXPECT_NE(*first, *second);
  EXPECT_EQ(encryptor->Decrypt(*first), encryptor->Decrypt(*second));
  EXPECT_EQ(encryptor->HashEmail("admin@example.org"), encryptor->HashEmail("admin@example.org"));
}

TEST(EncryptionService, HashMatchesAnIndependentSha256) {
  auto encryptor = service();
  for (std::string email : std::vector<std::string>{"admin@example.org", "Admin@Example.org", " padded@example.org ", ""}) {
    // printf '%s' adds no newline, which would change the digest. The e-mail stands in single
    // quotes, so a sample containing one would break the command. The -r form prints the digest
    // first, and cut keeps its 64 hex digits.
    const std::string expected =
        run("printf '%s' '" + email + "' | openssl dgst -sha256 -r | cut -c1-64");
    // Stops here with a plain failure if the openssl command gave no digest, for example because
    // it is not installed.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(encryptor->HashEmail(email), expected) << email;
  }
  // The hash is taken over the text as given: letter case counts, and the padded sample above
  // keeps its spaces.
  EXPECT_NE(encryptor->HashEmail("admin@example.org"), encryptor->HashEmail("Admin@example.org"));
}

TEST(EncryptionService, EveryChangedByteIsRefused) {
  auto encryptor = service();
  auto stored = encryptor->Encrypt("admin@example.org");
  ASSERT_TRUE(stored.has_value());
  // The e-mail has 17 characters, so the 45 positions cover the nonce (0 to 11), the ciphertext
  // (12 to 28) and the tag (29 to 44).
  for (std::size_t i = 0; i < stored->size(); ++i) {
    auto tampered = *stored;
    tampered[i] ^= 0x01;
    auto opened = encryptor->Decrypt(tampered);
    ASSERT_FALSE(opened.has_value()) << "byte " << i;
    // rfind with position 0 tests for a prefix, so the rest of the message may vary.
    EXPECT_EQ(opened.error().rfind("failed to decrypt: ", 0), 0u);
  }
  auto other_key = test_key();
  other_key[0] ^= 0xff;
  EXPECT_FALSE(service(other_key)->Decrypt(*stored).has_value());
}

TEST(EncryptionService, ShortStoredForms) {
  auto encryptor = service();
  // Fewer than 12 bytes cannot hold a nonce, which has its own message. From 12 to 27 the nonce is
  // there but the tag is not complete, and the refusal reads like any failed decryption.
  for (std::size_t size : {0u, 1u, 11u}) {
    auto opened = encryptor->Decrypt(std::vector<std::uint8_t>(size, 0));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "ciphertext too short") << size;
  }
  for (std::size_t size : {12u, 20u, 27u}) {
    auto opened = encryptor->Decrypt(std::vector<std::uint8_t>(size, 0));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().rfind("failed to decrypt: ", 0), 0u) << size;
  }
}

// Contexts are keyed once and reused: every use after a refused form, and on many threads at
// once, must still seal with its own fresh nonce and open only what is genuine.
TEST(EncryptionService, ReusedContextsAcrossThreadsAndFailures) {
  auto encryptor = service();
  std::vector<std::string> failures(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of failures, so no lock is needed, and the elements are read after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string email = "user-" + std::to_string(t) + "-" + std::to_string(i) + "@example.org";
        auto stored = encryptor->Encrypt(email);
        if (!stored) { failures[t] = "encrypt failed"; return; }
        auto tampered = *stored;
        // The changed position moves with i. From i = 100 on a stored form has 50 bytes, so those
        // rounds alone reach each position twice.
        tampered[static_cast<std::size_t>(i) % tampered.size()] ^= 0x80;
        if (encryptor->Decrypt(tampered)) { failures[t] = "tampered form opened"; return; }
        // The genuine form is opened right after the refused one, so anything left behind by the
        // failure would show here.
        if (encryptor->Decrypt(*stored) != email || open_independently(test_key(), *stored) != email) {
          failures[t] = "round trip lost " + email;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST(EncryptionService, KeyMustBe32Bytes) {
  // 16 bytes would be a valid AES-128 key but is refused as well; 31 and 33 lie just either side
  // of the limit.
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    auto made = EncryptionService::NewEncryptionService(std::vector<std::uint8_t>(size, 1));
    ASSERT_FALSE(made.has_value()) << size;
    EXPECT_EQ(made.error(), "encryption key must be 32 bytes");
  }
}

TEST(EncryptionService, Base64KeyFromTheSetting) {
  const std::string key_text = "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=";
  auto made = EncryptionService::FromBase64Key(key_text);
  ASSERT_TRUE(made.has_value()) << made.error();
  // The same 32 bytes as test_key(), so its stored forms open with them.
  auto stored = (*made)->Encrypt("admin@example.org");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(open_independently(test_key(), *stored), "admin@example.org");

  struct Case {
    std::string text;
    std::string error;
  };
  // Text that decodes cleanly to the wrong length, such as the 3 bytes of "AAAA", gets the key
  // length message, while malformed text gets the decoder's own message. 32 bytes take 43
  // characters and one '=', so the unpadded key is refused at 40, where its last group begins.
  const std::vector<Case> cases = {
      {"", "encryption key must be 32 bytes"},
      {"AAAA", "encryption key must be 32 bytes"},
      {"AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o", "illegal base64 data at input byte 40"},
      {"AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o!", "illegal base64 data at input byte 43"},
      {"AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM0=o=", "illegal base64 data at input byte 41"},
      {"AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=AAAA", "illegal base64 data at input byte 43"},
  };
  for (const auto& c : cases) {
    auto refused = EncryptionService::FromBase64Key(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error(), c.error) << c.text;
  }
}

}  // namespace
