/*
 * Pins the crypto wrappers to published known answers, then checks how they treat wrong lengths,
 * tampering and empty input. Digests and the MAC return fixed-size arrays, whereas key expansion
 * and AES-GCM return a result that may hold no value. Several checks therefore separate an empty
 * success from a failure.
 */
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "encoding/hex.hpp"

using namespace vumo::core;

namespace {
crypto::Bytes hex(std::string_view text) { return *encoding::hex_decode(text); }
crypto::Bytes text(std::string_view s) { return {s.begin(), s.end()}; }
template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& a) { return encoding::hex_encode(a); }
}  // namespace

TEST(CryptoPrimitives, DigestsAndMac) {
  EXPECT_EQ(hex_of(crypto::sha256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_of(crypto::sha3_256(text("abc"))), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(hex_of(crypto::sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_of(crypto::hmac_sha256(text("Jefe"), text("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The thread's MAC context is re-keyed by every call: an empty key after another key must
  // not fall back to the previous one.
  for (int round = 0; round < 2; ++round) {
    // The second round runs this call straight after the empty-key one, so a switch of keys is
    // covered in both directions.
    EXPECT_EQ(hex_of(crypto::hmac_sha256(text("key"), text("abc"))),
              "9c196e32dc0175f86f4b1cb89289d6619de6bee699e4c378e68309ed97a1a6ab");
    EXPECT_EQ(hex_of(crypto::hmac_sha256({}, text("abc"))),
              "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
  }
}

TEST(CryptoPrimitives, HkdfRfc5869Case1) {
  const auto prk = crypto::hkdf_sha256_extract(hex("000102030405060708090a0b0c"),
                                               hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  EXPECT_EQ(hex_of(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two HMAC blocks of 32, with the second cut to its first 10 bytes.
  const auto okm = crypto::hkdf_sha256_expand(prk, hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(encoding::hex_encode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HKDF numbers its blocks with a single byte, which limits the output to 255 * 32 = 8160 bytes;
  // one more must fail.
  EXPECT_FALSE(crypto::hkdf_sha256_expand(prk, {}, 255 * 32 + 1));
  // RFC 5869 case 3: empty salt and info.
  const auto prk3 = crypto::hkdf_sha256_extract({}, hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  EXPECT_EQ(encoding::hex_encode(*crypto::hkdf_sha256_expand(prk3, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // Asking for zero bytes succeeds with an empty result.
  EXPECT_EQ(crypto::hkdf_sha256_expand(prk3, {}, 0), crypto::Bytes());
}

TEST(CryptoPrimitives, AesGcmKnownAnswersAndTamper) {
  // Published GCM test cases 2 (AES-128) and 14 (AES-256): zero key, zero nonce, one zero block.
  const auto zero_block = crypto::Bytes(16, 0);
  const auto nonce = crypto::Bytes(12, 0);
  auto ct128 = crypto::aes_gcm_encrypt(crypto::Bytes(16, 0), nonce, zero_block, {});
  ASSERT_TRUE(ct128);
  // 16 bytes of ciphertext followed by the 16-byte tag.
  EXPECT_EQ(encoding::hex_encode(*ct128), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  auto ct256 = crypto::aes_gcm_encrypt(crypto::Bytes(32, 0), nonce, zero_block, {});
  ASSERT_TRUE(ct256);
  EXPECT_EQ(encoding::hex_encode(*ct256), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const auto key = crypto::random_bytes(32);
  const auto sealed = crypto::aes_gcm_encrypt(key, nonce, text("hello"), text("ad"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(crypto::aes_gcm_decrypt(key, nonce, *sealed, text("ad")), text("hello"));
  // The associated data is authenticated but not part of the output, so the reader has to supply
  // the same bytes again.
  EXPECT_FALSE(crypto::aes_gcm_decrypt(key, nonce, *sealed, text("other")));
  auto flipped = *sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(crypto::aes_gcm_decrypt(key, nonce, flipped, text("ad")));
  // Shorter than the 16-byte tag, so it must be refused before a tag is split off.
  EXPECT_FALSE(crypto::aes_gcm_decrypt(key, nonce, crypto::Bytes(15, 0), {}));
  // AES itself allows 24-byte keys, but this wrapper does not take them. The 8-byte nonce below is
  // refused likewise, even though GCM defines other nonce lengths than 12.
  EXPECT_FALSE(crypto::aes_gcm_encrypt(crypto::Bytes(24, 0), nonce, zero_block, {}));
  EXPECT_FALSE(crypto::aes_gcm_encrypt(key, crypto::Bytes(8, 0), zero_block, {}));
  // Empty plaintext still authenticates.
  const auto empty = crypto::aes_gcm_encrypt(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  // The comparison needs a value holding no bytes; a failed decryption would not equal it.
  EXPECT_EQ(crypto::aes_gcm_decrypt(key, nonce, *empty, {}), crypto::Bytes{});
}

TEST(CryptoPrimitives, RandomAndCompare) {
  EXPECT_EQ(crypto::random_bytes(33).size(), 33u);
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so an equal pair means the
  // generator is broken.
  EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
  // Nothing to fill: the empty span's null data() must not reach libsodium (UBSan catches it).
  EXPECT_TRUE(crypto::random_bytes(0).empty());
  crypto::random_fill({});
  EXPECT_TRUE(crypto::constant_time_equal(text("ab"), text("ab")));
  EXPECT_FALSE(crypto::constant_time_equal(text("ab"), text("ac")));
  // Inputs of different length are unequal even when one is a prefix of the other.
  EXPECT_FALSE(crypto::constant_time_equal(text("ab"), text("abc")));
}
