/*
 * Tests the key types from three sides: published RFC vectors, direct libsodium calls that check
 * the library's results, and malformed input that must give a named error. Public keys carry a
 * type byte in front, 0 for signing and 1 for exchange, so raw libsodium calls start one byte in.
 * Secrets have no such byte: 64 bytes for signing, 32 for exchange. Text and stored forms pass
 * through several checks, and many cases exist to pin down which check answers first.
 */
#include "keypair/keypair.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <mutex>
#include <string>
#include <vector>

#include "encoding/hex.hpp"
#include "log/log.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::keypair;

// Dereferences the result unchecked, so it is meant for valid hex literals such as the vectors
// below.
Bytes hex(std::string_view text) { return *encoding::hex_decode(text); }

// RFC 8032 section 7.1, tests 1 to 3.
struct Ed25519Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
const Ed25519Vector kEd25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(SigningKeyPair, MatchesRfc8032Vectors) {
  for (const auto& v : kEd25519Vectors) {
    const Bytes seed = hex(v.seed);
    const auto pair = SigningKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    // The expected text starts with 00, the type byte that the RFC's bare 32-byte key lacks.
    EXPECT_EQ(encoding::hex_encode(pair.public_key), std::string("00") + v.public_key);
    // A 64-byte secret is the seed followed by the bare public key, so its first half must give
    // the seed back.
    EXPECT_EQ(encoding::hex_encode(Bytes(pair.secret_key.begin(), pair.secret_key.begin() + 32)), v.seed);
    const Bytes message = hex(v.message);
    // Ed25519 signatures are deterministic, which allows an exact comparison. The first vector has
    // an empty message, so signing zero bytes is covered too.
    const auto signature = *pair.sign(message);
    EXPECT_EQ(encoding::hex_encode(signature), v.signature);
    EXPECT_TRUE(verify_signature(pair.public_key, message, signature));
  }
}

TEST(SigningKeyPair, VerifyRefusesWrongKeysAndTampering) {
  const auto pair = SigningKeyPair::generate();
  ASSERT_EQ(pair.public_key.size(), 33u);
  ASSERT_EQ(pair.public_key[0], 0);
  ASSERT_EQ(pair.secret_key.size(), 64u);
  const Bytes message{1, 2, 3};
  auto signature = *pair.sign(message);
  EXPECT_TRUE(verify_signature(pair.public_key, message, signature));

  // Same key bytes under type 1: the type alone is enough to refuse it.
  Bytes exchange_typed = pair.public_key;
  exchange_typed[0] = 1;
  EXPECT_FALSE(verify_signature(exchange_typed, message, signature));
  // The bare 32-byte key without its type byte is refused, as is the 34-byte key after it.
  EXPECT_FALSE(verify_signature(Bytes(pair.public_key.begin() + 1, pair.public_key.end()), message, signature));
  Bytes longer = pair.public_key;
  longer.push_back(0);
  EXPECT_FALSE(verify_signature(longer, message, signature));
  // A 63-byte signature must fail on its length.
  EXPECT_FALSE(verify_signature(pair.public_key, message, Bytes(signature.begin(), signature.end() - 1)));
  EXPECT_FALSE(verify_signature(pair.public_key, Bytes{1, 2, 4}, signature));
  // Changes the signature itself, so this comes last; the checks above need the valid one.
  signature[10] ^= 1;
  EXPECT_FALSE(verify_signature(pair.public_key, message, signature));
}

TEST(ExchangeKeyPair, MatchesRfc7748AndGeneratesConsistentPairs) {
  // RFC 7748 section 6.1.
  const Bytes alice_secret = hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Bytes bob_secret = hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  std::array<std::uint8_t, 32> alice_public{}, bob_public{}, shared_a{}, shared_b{};
  // This half calls libsodium directly and ties its X25519 to the RFC values. The generated pair
  // below is then checked against the same function.
  ASSERT_EQ(crypto_scalarmult_base(alice_public.data(), alice_secret.data()), 0);
  ASSERT_EQ(crypto_scalarmult_base(bob_public.data(), bob_secret.data()), 0);
  EXPECT_EQ(encoding::hex_encode(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(encoding::hex_encode(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key, and both must reach the same
  // shared value.
  ASSERT_EQ(crypto_scalarmult(shared_a.data(), alice_secret.data(), bob_public.data()), 0);
  ASSERT_EQ(crypto_scalarmult(shared_b.data(), bob_secret.data(), alice_public.data()), 0);
  EXPECT_EQ(encoding::hex_encode(shared_a), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(shared_a, shared_b);

  const auto pair = ExchangeKeyPair::generate();
  ASSERT_EQ(pair.public_key.size(), 33u);
  EXPECT_EQ(pair.public_key[0], 1);
  ASSERT_EQ(pair.secret_key.size(), 32u);
  std::array<std::uint8_t, 32> derived{};
  ASSERT_EQ(crypto_scalarmult_base(derived.data(), pair.secret_key.data()), 0);
  // Recomputes the public key from the secret and compares it with the stored one behind the type
  // byte.
  EXPECT_TRUE(std::equal(derived.begin(), derived.end(), pair.public_key.begin() + 1));
}

TEST(ExchangeKeyPair, OpensWhatIsSealedToItAndNothingElse) {
  const auto pair = ExchangeKeyPair::generate();
  auto key = ExchangePublicKey::from_bytes(pair.public_key);
  ASSERT_TRUE(key.has_value());
  const Bytes message{'p', 'u', 's', 'h'};
  auto sealed = key->seal_anonymous(message);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(pair.open_sealed(*sealed), Result<Bytes>(message));
  // An empty message is legal: its box is pure overhead, 48 bytes, and opens to an empty result.
  auto empty = key->seal_anonymous(Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(pair.open_sealed(*empty), Result<Bytes>(Bytes{}));

  // The change goes into a copy, as `sealed` is used again in the cases below.
  Bytes altered = *sealed;
  altered.back() ^= 1;
  // A usable exchange secret paired with a key of type 0. It has the right sizes, yet it is
  // refused with the length error.
  const ExchangeKeyPair signing_shaped{SigningKeyPair::generate().public_key, pair.secret_key};
  const ExchangeKeyPair short_secret{pair.public_key, Bytes(31, 1)};
  // These four attempts use well-formed key pairs, so they reach the opening step and share one
  // error. A box holds a 32-byte one-time public key and a 16-byte tag; 47 bytes is one short of
  // that.
  const std::vector<std::pair<std::string, Result<Bytes>>> cases = {
      {"another key pair", ExchangeKeyPair::generate().open_sealed(*sealed)},
      {"altered box", pair.open_sealed(altered)},
      {"shorter than the overhead", pair.open_sealed(Bytes(sealed->begin(), sealed->begin() + 47))},
      {"nothing at all", pair.open_sealed(Bytes{})},
  };
  for (const auto& [name, opened] : cases) {
    EXPECT_EQ(opened, Result<Bytes>(fail(SdkErrorKind::CryptoBoxOpenFailed))) << name;
  }
  // A malformed pair is reported as such, not as a box that failed to open.
  EXPECT_EQ(signing_shaped.open_sealed(*sealed).error(), SdkErrorKind::KeyPairDataIncorrectLength);
  EXPECT_EQ(short_secret.open_sealed(*sealed).error(), SdkErrorKind::KeyPairDataIncorrectLength);
}

TEST(ExchangePublicKey, SealedBoxOpensWithLibsodium) {
  const auto pair = ExchangeKeyPair::generate();
  auto key = ExchangePublicKey::from_bytes(pair.public_key);
  ASSERT_TRUE(key.has_value());
  // Empty, short and long messages: their boxes measure 48, 53 and 1048 bytes.
  for (const Bytes& message : {Bytes{}, Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes(1000, 7)}) {
    auto sealed = key->seal_anonymous(message);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), message.size() + 48);
    Bytes opened(message.size());
    // Skips the type byte, since libsodium expects the bare 32-byte key.
    ASSERT_EQ(crypto_box_seal_open(opened.data(), sealed->data(), sealed->size(), pair.public_key.data() + 1,
                                   pair.secret_key.data()),
              0);
    EXPECT_EQ(opened, message);
    // Another key pair cannot open it.
    const auto other = ExchangeKeyPair::generate();
    EXPECT_NE(crypto_box_seal_open(opened.data(), sealed->data(), sealed->size(), other.public_key.data() + 1,
                                   other.secret_key.data()),
              0);
  }
  // A 33-byte signing key fails on its type. The 32-byte key after it starts with the right type
  // and fails on its length.
  EXPECT_EQ(ExchangePublicKey::from_bytes(SigningKeyPair::generate().public_key).error(),
            SdkErrorKind::KeyPairAlgorithmUnknown);
  EXPECT_EQ(ExchangePublicKey::from_bytes(Bytes(32, 1)).error(), SdkErrorKind::KeyPairPublicKeyInvalidLength);
}

TEST(SigningPublicKey, DecodeHex) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink is global state, so whatever an earlier test installed is dropped first.
  log::reset_for_tests();
  log::install_sink(
      [&](log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex);
        // Filters by level and target, so that log lines from elsewhere do not disturb the count
        // below.
        if (level == log::Level::Info && target == "vumo_sdk::keypair::signing") lines.emplace_back(message);
      },
      log::Level::Info);

  const auto pair = SigningKeyPair::generate();
  std::string text = encoding::hex_encode(pair.public_key);
  auto key = SigningPublicKey::decode_hex(text);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->bytes(), pair.public_key);
  EXPECT_EQ(key->to_hex(), text);
  EXPECT_EQ(address_to_hex(pair.public_key), text);
  // Checked before the next decode, while one import has been made. The 33 is the key's length in
  // bytes.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "imported public key: 33");

  std::string upper = text;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(SigningPublicKey::decode_hex(upper).has_value());

  struct Case {
    std::string text;
    SdkErrorKind error;
  };
  // Turns the leading 00 into 01, which makes it a well-formed key of type 1.
  std::string exchange = text;
  exchange[1] = '1';
  std::string bad_digit = text;
  bad_digit[10] = 'g';
  // A valid key is 66 digits. Text of 65 is refused for its length although its odd count is also
  // bad hex, while 67 digits give the decoding error. Text that is too long must therefore decode
  // before its length is judged: 68 valid digits give the length error, but ending in `0g` they
  // give the decoding error.
  const Case cases[] = {
      {text.substr(0, 65), SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"", SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {text + "00", SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {text + "0", SdkErrorKind::KeyPairDecodeInvalidData},
      {text + "0g", SdkErrorKind::KeyPairDecodeInvalidData},
      {bad_digit, SdkErrorKind::KeyPairDecodeInvalidData},
      {exchange, SdkErrorKind::KeyPairAlgorithmUnknown},
  };
  for (const auto& c : cases) {
    auto result = SigningPublicKey::decode_hex(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
  // The sink refers to `mutex` and `lines`, which die with this test, so it must be removed before
  // returning.
  log::reset_for_tests();
}

TEST(StoredKeyPair, RoundTripsAndRefusesOverruns) {
  const auto signing = SigningKeyPair::generate();
  // Layout: a length and the public key, then a length and the secret. Here that is 1 + 33 + 1 +
  // 64 = 99 bytes, which puts the second length at index 34.
  const Bytes stored = encode_stored_keypair(signing.public_key, signing.secret_key);
  ASSERT_EQ(stored.size(), 99u);
  EXPECT_EQ(stored[0], 33);
  EXPECT_EQ(stored[34], 64);
  auto decoded = decode_stored_keypair(stored);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->first, signing.public_key);
  EXPECT_EQ(decoded->second, signing.secret_key);

  const auto exchange = ExchangeKeyPair::generate();
  const Bytes stored_exchange = encode_stored_keypair(exchange.public_key, exchange.secret_key);
  // 1 + 33 + 1 + 32 bytes.
  ASSERT_EQ(stored_exchange.size(), 67u);
  auto decoded_exchange = decode_stored_keypair(stored_exchange);
  ASSERT_TRUE(decoded_exchange.has_value());
  EXPECT_EQ(decoded_exchange->second, exchange.secret_key);

  // Lengths of 128 and more take two LEB128 bytes, low group first. Such a blob splits
  // cleanly, so what refuses it is the length check, not the reader.
  const Bytes big(200, 9);
  const Bytes stored_big = encode_stored_keypair(big, Bytes{});
  // 200 is 1·128 + 72. The low seven bits, 72 or 0x48, come first with the continuation bit 0x80
  // set, giving 0xc8; then comes 0x01.
  EXPECT_EQ(stored_big[0], 0xc8);
  EXPECT_EQ(stored_big[1], 0x01);
  EXPECT_EQ(decode_stored_keypair(stored_big).error(), SdkErrorKind::KeyPairDataIncorrectLength);

  // In order: no length at all; a secret one byte short; no second length; a length that stops
  // after its continuation bit; a length of 5 with two bytes left; a length that runs past 64
  // bits; and 2^64 - 1, which fits in 64 bits but is far beyond the bytes left. Adding that last
  // value to a position would wrap round, so it has to be compared with what remains.
  const Bytes bad[] = {
      {},
      Bytes(stored.begin(), stored.end() - 1),
      Bytes(stored.begin(), stored.begin() + 34),
      {0x80},
      {0x05, 1, 2},
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00},
  };
  for (const auto& blob : bad) {
    auto result = decode_stored_keypair(blob);
    ASSERT_FALSE(result.has_value()) << encoding::hex_encode(blob);
    EXPECT_EQ(result.error(), SdkErrorKind::KeyPairDecodeInvalidData);
  }
}

// These blobs split cleanly into two parts, so the error is the length error and not the decoding
// error of the test above.
TEST(StoredKeyPair, RefusesKeysOfTheWrongLength) {
  const auto signing = SigningKeyPair::generate();
  const auto exchange = ExchangeKeyPair::generate();
  // Takes its argument by value, so the generated pairs stay whole for the other cases.
  auto without_last = [](Bytes b) {
    b.pop_back();
    return b;
  };
  auto with_type = [](Bytes b, std::uint8_t type) {
    b[0] = type;
    return b;
  };
  // The key type decides which secret length is right: 32 and 64 bytes are each valid for one type
  // and refused for the other. An unknown type gives the length error as well. The "empty" case is
  // two zero lengths, not a blob without bytes.
  const std::pair<const char*, Bytes> cases[] = {
      {"63-byte signing secret", encode_stored_keypair(signing.public_key, without_last(signing.secret_key))},
      {"65-byte signing secret", encode_stored_keypair(signing.public_key, Bytes(65, 1))},
      {"exchange-length signing secret", encode_stored_keypair(signing.public_key, exchange.secret_key)},
      {"31-byte exchange secret", encode_stored_keypair(exchange.public_key, without_last(exchange.secret_key))},
      {"signing-length exchange secret", encode_stored_keypair(exchange.public_key, signing.secret_key)},
      {"32-byte public key", encode_stored_keypair(without_last(signing.public_key), signing.secret_key)},
      {"unknown key type", encode_stored_keypair(with_type(signing.public_key, 2), signing.secret_key)},
      {"empty", encode_stored_keypair(Bytes{}, Bytes{})},
  };
  for (const auto& [name, blob] : cases) {
    auto result = decode_stored_keypair(blob);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), SdkErrorKind::KeyPairDataIncorrectLength) << name;
  }
}

TEST(SigningKeyPair, SecretOfTheWrongLengthFailsToSign) {
  const auto pair = SigningKeyPair::generate();
  // 32 is a seed's length and is refused too; 63 and 65 lie one byte either side of the valid 64.
  for (const std::size_t size : {std::size_t{0}, std::size_t{32}, std::size_t{63}, std::size_t{65}}) {
    SigningKeyPair damaged = pair;
    // Shortens the secret, or for 65 pads it with a byte of 1.
    damaged.secret_key.resize(size, 1);
    auto signature = damaged.sign(Bytes{1, 2, 3});
    ASSERT_FALSE(signature.has_value()) << size;
    EXPECT_EQ(signature.error(), SdkErrorKind::KeyPairDataIncorrectLength) << size;
  }
}

}  // namespace

// Stands outside the unnamed namespace, yet the short names still resolve: the using directives
// inside it reach the enclosing scope as well.
TEST(ExchangePublicKey, DecodeHexChecksAsSigningDoesForTypeOne) {
  const auto pair = ExchangeKeyPair::generate();
  const std::string text = encoding::hex_encode(pair.public_key);
  auto key = ExchangePublicKey::decode_hex(text);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->bytes(), pair.public_key);

  // Turns the leading 01 into 00, giving a signing key of the correct length that fails on its
  // type.
  std::string signing = text;
  signing[1] = '0';
  struct Case {
    std::string text;
    SdkErrorKind error;
  };
  // The same order of checks as for signing keys: 65 digits fail on length, 67 on decoding, 68 on
  // length again.
  const Case cases[] = {
      {text.substr(0, 65), SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {text + "0", SdkErrorKind::KeyPairDecodeInvalidData},
      {text + "01", SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {signing, SdkErrorKind::KeyPairAlgorithmUnknown},
  };
  for (const auto& c : cases) {
    auto result = ExchangePublicKey::decode_hex(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}
