/*
 * Checks encryption of a whole object in memory, first against published vectors and then by round
 * trip. The key is 44 bytes, a 12-byte nonce followed by a 32-byte AES-256 key, and the ciphertext
 * ends in a 16-byte tag. Encrypting stores a fresh key in the object, along with an id that is the
 * SHA3-256 digest of the ciphertext, so both change each time the object is encrypted.
 */
#include "crypto/object_encryption.hpp"

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "encoding/hex.hpp"

namespace {

using namespace vumo::core;
using crypto::aead::decrypt_object;
using crypto::aead::encrypt_object;
using crypto::aead::Object;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) { return *encoding::hex_decode(text); }

// Joins the parts in the order decrypt_object expects, nonce first.
Bytes object_key(std::string_view nonce, std::string_view key) {
  Bytes out = hex(nonce);
  const Bytes k = hex(key);
  out.insert(out.end(), k.begin(), k.end());
  return out;
}

TEST(ObjectEncryption, DecryptsPublishedGcmVectors) {
  // Published GCM test cases 13 and 15 (AES-256, 96-bit nonce, no associated data).
  const Bytes zero_key = object_key("000000000000000000000000", std::string(64, '0'));
  // The plaintext is empty, so these 16 bytes are the tag alone. Success has to be told apart from
  // failure by has_value, not by the size of the result.
  auto empty = decrypt_object(hex("530f8afbc74536b9a963b4f1c4cb738b"), zero_key);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const Bytes key15 = object_key("cafebabefacedbaddecaf888", "fef312da011a298e5a9f32d53636861ad4669669c93304e5672b857861f61647");
  // 64 bytes of ciphertext followed by the 16-byte tag, 80 in all.
  const Bytes ciphertext15 = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
  auto plain = decrypt_object(ciphertext15, key15);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(encoding::hex_encode(*plain),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");

  // Any flipped byte of ciphertext, tag or key, and any wrong length, fails the same way.
  for (std::size_t i : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{79}}) {
    // Indexes 0 and 63 are the ends of the ciphertext, 64 and 79 the ends of the tag.
    Bytes flipped = ciphertext15;
    flipped[i] ^= 0x01;
    EXPECT_EQ(decrypt_object(flipped, key15).error(), SdkErrorKind::CryptoAEADDecryptFailed);
  }
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{43}}) {
    // Indexes 0 and 11 are the ends of the nonce, 12 and 43 the ends of the AES key.
    Bytes flipped = key15;
    flipped[i] ^= 0x80;
    EXPECT_EQ(decrypt_object(ciphertext15, flipped).error(), SdkErrorKind::CryptoAEADDecryptFailed);
  }
  EXPECT_EQ(decrypt_object(ciphertext15, Bytes(key15.begin(), key15.end() - 1)).error(),
            SdkErrorKind::CryptoAEADDecryptFailed);
  Bytes longer = key15;
  longer.push_back(0);
  EXPECT_EQ(decrypt_object(ciphertext15, longer).error(), SdkErrorKind::CryptoAEADDecryptFailed);
  EXPECT_EQ(decrypt_object(Bytes{}, key15).error(), SdkErrorKind::CryptoAEADDecryptFailed);
  // One byte short of a tag, so there is nothing that could be authenticated.
  EXPECT_EQ(decrypt_object(Bytes(15, 0), key15).error(), SdkErrorKind::CryptoAEADDecryptFailed);
}

TEST(ObjectEncryption, EncryptSetsIdAndKeyAndRoundTrips) {
  Object object;
  object.mime_type = "text/plain";
  object.data = Bytes{'d', 'a', 't', 'a'};
  object.hash = Bytes(32, 7);
  // The object is changed in place: key and id are set, while data and hash must stay as they
  // were.
  auto first = encrypt_object(object);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 4u + 16u);
  ASSERT_TRUE(object.key && object.id);
  ASSERT_EQ(object.key->size(), 44u);
  // The digest covers the tag as well as the encrypted data.
  const auto digest = crypto::sha3_256(*first);
  EXPECT_EQ(*object.id, Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(*decrypt_object(*first, *object.key), *object.data);
  EXPECT_EQ(object.hash, Bytes(32, 7));
  EXPECT_EQ(object.data, (Bytes{'d', 'a', 't', 'a'}));

  // Copied now because the second encryption overwrites both fields.
  const Bytes first_key = *object.key;
  const Bytes first_id = *object.id;
  auto second = encrypt_object(object);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_NE(*object.id, first_id);
  // Nonce and key are compared separately, since a reused half would go unnoticed in a comparison
  // of all 44 bytes.
  EXPECT_NE(Bytes(object.key->begin(), object.key->begin() + 12), Bytes(first_key.begin(), first_key.begin() + 12));
  EXPECT_NE(Bytes(object.key->begin() + 12, object.key->end()), Bytes(first_key.begin() + 12, first_key.end()));

  // Present but empty data: the tag alone.
  Object empty;
  empty.data = Bytes{};
  auto tag_only = encrypt_object(empty);
  ASSERT_TRUE(tag_only.has_value());
  EXPECT_EQ(tag_only->size(), 16u);
  const auto tag_digest = crypto::sha3_256(*tag_only);
  EXPECT_EQ(*empty.id, Bytes(tag_digest.begin(), tag_digest.end()));
  auto opened = decrypt_object(*tag_only, *empty.key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  // Data that was never set is an error, unlike data that is present but empty, and the failed
  // call must leave id and key unset.
  Object missing;
  EXPECT_EQ(encrypt_object(missing).error(), SdkErrorKind::ObjectDataInvalid);
  EXPECT_FALSE(missing.id.has_value());
  EXPECT_FALSE(missing.key.has_value());
}

}  // namespace
