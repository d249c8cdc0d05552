/*
 * Checks how signing and exchange keys pass between text, bytes, C handles and C++ objects. A key
 * is written as hex of its bytes, the first of which names its type. Signing keys are read with
 * FromAddress, which is strict about length and type, while handles from the C interface are
 * wrapped as they are, whatever their length. The tests also cover who owns a handle after moves
 * and after conversion from a collection.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exchange/public_key.hpp"
#include "keypair/public_key.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding {
namespace {

// Both texts have 66 digits: two for the type byte and 64 for the 32 key bytes.
const std::string kSigningText = "00" + std::string("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
const std::string kExchangeText = "01" + std::string("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

exchange::PublicKey exchangeKey(const std::string& text) {
  vumo_exchange_public_key* key = nullptr;
  EXPECT_EQ(vumo_exchange_public_key_decode(&key, text.data(), text.size()), STATUS_OK);
  return exchange::newExchangePublicKey(key);
}

TEST(SigningPublicKey, TextAndBytesRoundTrip) {
  const auto key = signing::FromAddress(kSigningText);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->String(), kSigningText);
  const Bytes bytes = key->Bytes();
  // One type byte and 32 key bytes. The checks on the first, second and last byte catch a shift or
  // a cut at either end.
  ASSERT_EQ(bytes.size(), 33u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0x3b);
  EXPECT_EQ(bytes[32], 0x29);

  // Either case is read; the text written is lower case.
  const auto fromUpper = signing::FromAddress(upper(kSigningText));
  ASSERT_TRUE(fromUpper.has_value());
  EXPECT_EQ(fromUpper->String(), kSigningText);
  EXPECT_TRUE(fromUpper->Matches(*key));
}

// A key that was moved from still answers for the key it held; the handle goes with the last
// of the two.
TEST(SigningPublicKey, MovedFromKeyStillAnswers) {
  auto key = signing::FromAddress(kSigningText);
  ASSERT_TRUE(key.has_value());
  signing::PublicKey moved = std::move(*key);
  EXPECT_EQ(key->String(), kSigningText);
  EXPECT_EQ(key->Bytes().size(), 33u);
  EXPECT_TRUE(key->Matches(moved));
  // Starts out with a different key, so the assignment has to replace one that is already held.
  auto assigned = signing::FromAddress("00" + std::string(64, '1'));
  ASSERT_TRUE(assigned.has_value());
  *assigned = std::move(moved);
  EXPECT_EQ(moved.String(), kSigningText);
  // Destroys one of the objects that held the key; the assigned one must go on answering.
  key.reset();
  EXPECT_EQ(assigned->String(), kSigningText);
}

TEST(SigningPublicKey, RefusesEveryOtherText) {
  // Each text departs from a valid one in a single way where it can. The NUL replaces a digit, so
  // the length stays 66 and a reader that stopped at the NUL would see ten characters.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"65 characters", kSigningText.substr(0, 65)},
      {"67 characters", kSigningText + "0"},
      {"68 characters", kSigningText + "00"},
      {"a non-hexadecimal character", kSigningText.substr(0, 65) + "g"},
      {"an exchange key", kExchangeText},
      {"a NUL inside", kSigningText.substr(0, 10) + std::string(1, '\0') + kSigningText.substr(11)},
  };
  for (const auto& c : cases) EXPECT_FALSE(signing::FromAddress(c.text).has_value()) << c.name;
}

TEST(PublicKeys, TypeIsTheBindingsOwnNumberingWhateverTheBytes) {
  // A handle of zero bytes carries the signing type byte even when wrapped as an exchange key.
  const exchange::PublicKey zeroExchange = exchange::newExchangePublicKey(vumo_exchange_public_key_init());
  const signing::PublicKey signingKey = *signing::FromAddress(kSigningText);
  const exchange::PublicKey exchangeFromText = exchangeKey(kExchangeText);

  // Called through the base class, so the answer comes from the concrete type of each object.
  const keypair::PublicKey* keys[] = {&signingKey, &zeroExchange, &exchangeFromText};
  EXPECT_EQ(keys[0]->Type(), keypair::KeyTypeSigning);
  EXPECT_EQ(keys[1]->Type(), keypair::KeyTypeExchange);
  EXPECT_EQ(keys[2]->Type(), keypair::KeyTypeExchange);
  // Fixed numbers, and not the type bytes, which are 0 and 1 in the texts above.
  EXPECT_EQ(keypair::KeyTypeSigning, 1);
  EXPECT_EQ(keypair::KeyTypeExchange, 2);

  EXPECT_EQ(exchangeFromText.String(), kExchangeText);
  const Bytes bytes = exchangeFromText.Bytes();
  ASSERT_EQ(bytes.size(), 33u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0xde);
  // 33 zero bytes written as 66 digits: the text follows the bytes and shows nothing of the
  // exchange wrapper.
  EXPECT_EQ(zeroExchange.String(), std::string(66, '0'));
}

TEST(SigningPublicKey, MatchesComparesEveryByte) {
  const auto key = signing::FromAddress(kSigningText);
  const auto same = signing::FromAddress(kSigningText);
  std::string lastByteDiffers = kSigningText;
  // Turns the last byte from 0x29 into 0x2a and leaves the other 32 alone.
  lastByteDiffers.back() = 'a';
  const auto other = signing::FromAddress(lastByteDiffers);
  ASSERT_TRUE(key && same && other);
  EXPECT_TRUE(key->Matches(*same));
  EXPECT_FALSE(key->Matches(*other));
}

TEST(SigningPublicKey, LongerKeysFromPeersConvertWithoutStopping) {
  // The interface wraps an address of any length a peer sends; 40 bytes here.
  std::vector<std::uint8_t> raw(40);
  // Rising values from 0 to 39 make any lost or moved byte visible; the expected text has 80
  // digits and begins "000102".
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  std::string hex;
  for (std::uint8_t b : raw) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 0x0f];
  }

  vumo_signing_public_key* signingHandle = nullptr;
  // Made from raw bytes, as FromAddress would refuse a text of this length.
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&signingHandle, raw.data(), raw.size()), STATUS_OK);
  const signing::PublicKey signingKey = signing::newSigningPublicKey(signingHandle);
  EXPECT_EQ(signingKey.String(), hex);
  EXPECT_EQ(signingKey.Bytes(), raw);

  vumo_exchange_public_key* exchangeHandle = nullptr;
  ASSERT_EQ(vumo_exchange_public_key_from_bytes(&exchangeHandle, raw.data(), raw.size()), STATUS_OK);
  const exchange::PublicKey exchangeKey = exchange::newExchangePublicKey(exchangeHandle);
  EXPECT_EQ(exchangeKey.String(), hex);
  EXPECT_EQ(exchangeKey.Bytes(), raw);

  // A longer key is not the 33-byte key it starts with.
  vumo_signing_public_key* prefixHandle = nullptr;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&prefixHandle, raw.data(), 33), STATUS_OK);
  const signing::PublicKey prefix = signing::newSigningPublicKey(prefixHandle);
  EXPECT_EQ(prefix.String(), hex.substr(0, 66));
  // All 33 bytes of the shorter key agree with the start of the longer one, so Matches has to
  // compare the lengths as well.
  EXPECT_FALSE(prefix.Matches(signingKey));
}

TEST(SigningPublicKey, CollectionsBecomeOwnedKeysInOrder) {
  vumo_collection_signing_public_key* empty = vumo_collection_signing_public_key_init();
  // Converting does not take over the collection, which is why the test destroys it afterwards.
  EXPECT_TRUE(signing::fromSigningPublicKeyCollection(empty).empty());
  vumo_collection_signing_public_key_destroy(empty);

  const std::string texts[] = {kSigningText, "00" + std::string(64, '1'), "00" + std::string(64, 'f')};
  vumo_collection_signing_public_key* collection = vumo_collection_signing_public_key_init();
  for (const std::string& text : texts) {
    const auto key = signing::FromAddress(text);
    ASSERT_TRUE(key.has_value());
    // The key dies at the end of each pass, before the collection is read, so the appended entry
    // must not depend on it.
    vumo_collection_signing_public_key_append(collection, signing::signingPublicKeyPtr(*key));
  }
  const std::vector<signing::PublicKey> keys = signing::fromSigningPublicKeyCollection(collection);
  // The keys own copies: they outlive the collection.
  vumo_collection_signing_public_key_destroy(collection);
  ASSERT_EQ(keys.size(), 3u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].String(), texts[i]) << i;
}

}  // namespace
}  // namespace vumo::binding
