// Collections, keys, buffers, file encryption, objects, platform records, network time and
// tokens, driven through vumo.h as a caller of libvumo.so drives them.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vumo.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Two lower-case digits per byte, high half first, so 0x0a gives "0a". The digest, key and token
// tests compare or label with this text, so its case must match what they expect. With len 0 the
// pointer is not read, which lets callers pass the data() of an empty vector.
std::string hex(const uint8_t* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// ---- collections --------------------------------------------------------------------------

// The three families whose elements are borrowed C texts behave alike.
template <class C>
void check_text_family(C* (*init)(), size_t (*len)(const C*), const char* (*at)(const C*, size_t),
                       void (*append)(C*, const char*), void (*destroy)(C*)) {
  // Runs one family through its whole life using only the five function pointers. append returns
  // nothing, so a refused text shows only through len and at.
  C* collection = init();
  EXPECT_EQ(len(collection), 0u);
  EXPECT_EQ(at(collection, 0), nullptr);

  // Five appends, of which two must vanish: 0xff can occur nowhere in UTF-8, and ed a0 80 would
  // spell U+D800. That leaves 3 elements with no gaps, so the empty text sits at index 1 and the
  // accented one at index 2. An empty text is a real element, not an absent one.
  append(collection, "EmailCredential");
  append(collection, "bad \xff byte");
  append(collection, "\xed\xa0\x80");  // a surrogate is not UTF-8 either
  append(collection, "");
  append(collection, "caf\xc3\xa9");
  ASSERT_EQ(len(collection), 3u);
  // Borrowed from the collection and kept across the appends below, so it is not destroyed here
  // and ends with the collection.
  const char* first = at(collection, 0);
  EXPECT_STREQ(first, "EmailCredential");
  EXPECT_STREQ(at(collection, 1), "");
  EXPECT_STREQ(at(collection, 2), "caf\xc3\xa9");
  EXPECT_EQ(at(collection, 3), nullptr);

  // Enough appends to force a growing container to reallocate. Each to_string temporary dies at
  // the end of its statement, so the collection has to hold its own copy. 3 + 100 gives 103
  // elements, with "99" at index 102.
  for (int i = 0; i < 100; ++i) append(collection, std::to_string(i).c_str());
  EXPECT_EQ(len(collection), 103u);
  // EXPECT_EQ on two char pointers compares addresses, while the STREQ checks compare text. Both
  // are needed: equal text at a new address would still break callers who kept the old pointer.
  EXPECT_EQ(at(collection, 0), first) << "appends must not move stored texts";
  EXPECT_STREQ(first, "EmailCredential");
  EXPECT_STREQ(at(collection, 102), "99");
  destroy(collection);
}

// The families share one helper, so a failure reports the same source position for each of them;
// the scoped trace says which one was running. A failed ASSERT inside the helper leaves only the
// helper, so the remaining families are still checked.
TEST(ValuesBasicCollections, TextFamiliesKeepValidTextAtStableAddresses) {
  {
    SCOPED_TRACE("credential_type");
    // The collection type is deduced from all five pointers together, so mixing functions of two
    // families does not compile.
    check_text_family(vumo_collection_credential_type_init, vumo_collection_credential_type_len,
                      vumo_collection_credential_type_at, vumo_collection_credential_type_append,
                      vumo_collection_credential_type_destroy);
  }
  {
    SCOPED_TRACE("presentation_type");
    check_text_family(vumo_collection_presentation_type_init, vumo_collection_presentation_type_len,
                      vumo_collection_presentation_type_at, vumo_collection_presentation_type_append,
                      vumo_collection_presentation_type_destroy);
  }
  {
    SCOPED_TRACE("value_key");
    check_text_family(vumo_collection_value_key_init, vumo_collection_value_key_len, vumo_collection_value_key_at,
                      vumo_collection_value_key_append, vumo_collection_value_key_destroy);
  }
}

// The order of appends carries meaning: the primary type follows the newest element, while index 0
// keeps the oldest. An empty collection has no primary and answers null.
TEST(ValuesBasicCollections, PrimaryCredentialTypeIsTheLast) {
  vumo_collection_credential_type* types = vumo_collection_credential_type_init();
  EXPECT_EQ(vumo_collection_credential_type_primary(types), nullptr);
  vumo_collection_credential_type_append(types, "VerifiableCredential");
  EXPECT_STREQ(vumo_collection_credential_type_primary(types), "VerifiableCredential");
  vumo_collection_credential_type_append(types, "EmailCredential");
  EXPECT_STREQ(vumo_collection_credential_type_primary(types), "EmailCredential");
  EXPECT_STREQ(vumo_collection_credential_type_at(types, 0), "VerifiableCredential");
  vumo_collection_credential_type_destroy(types);
}

TEST(ValuesBasicCollections, KeyValuePairsNeedBothTextsValid) {
  vumo_collection_key_value_pair* pairs = vumo_collection_key_value_pair_init();
  // Each of these pairs has one good half and one bad one: 0xc3 opens a two-byte sequence that
  // never continues, and 0x80 continues one that never began. The whole pair must be dropped
  // whichever side is bad, otherwise keys and values would no longer line up by index.
  vumo_collection_key_value_pair_append(pairs, "name", "bad \xc3");
  vumo_collection_key_value_pair_append(pairs, "\x80", "value");
  EXPECT_EQ(vumo_collection_key_value_pair_len(pairs), 0u);
  vumo_collection_key_value_pair_append(pairs, "name", "Ada");
  // Two empty texts form a valid pair, so the length becomes 2 and the value at index 1 is ""
  // rather than null.
  vumo_collection_key_value_pair_append(pairs, "", "");
  ASSERT_EQ(vumo_collection_key_value_pair_len(pairs), 2u);
  EXPECT_STREQ(vumo_collection_key_value_pair_key_at(pairs, 0), "name");
  EXPECT_STREQ(vumo_collection_key_value_pair_value_at(pairs, 0), "Ada");
  EXPECT_STREQ(vumo_collection_key_value_pair_value_at(pairs, 1), "");
  EXPECT_EQ(vumo_collection_key_value_pair_key_at(pairs, 2), nullptr);
  EXPECT_EQ(vumo_collection_key_value_pair_value_at(pairs, 2), nullptr);
  vumo_collection_key_value_pair_destroy(pairs);
}

// Unlike the text families, at hands out a new object on each call here, and the caller must
// destroy it. Each part of the test destroys the collection first and reads a copy afterwards,
// which would fail if the copy still pointed into it.
TEST(ValuesBasicCollections, ValueElementsComeOutAsIndependentCopies) {
  vumo_collection_bytes_buffer* buffers = vumo_collection_bytes_buffer_init();
  const uint8_t bytes[] = {1, 2, 3};
  vumo_collection_bytes_buffer_append(buffers, bytes, sizeof bytes);
  // A null pointer with length 0 is a legitimate empty element and is counted.
  vumo_collection_bytes_buffer_append(buffers, nullptr, 0);
  ASSERT_EQ(vumo_collection_bytes_buffer_len(buffers), 2u);
  // Two reads of the same index must give two separate objects. One is destroyed before the other
  // is read, so shared bytes would show up.
  vumo_bytes_buffer* first = vumo_collection_bytes_buffer_at(buffers, 0);
  vumo_bytes_buffer* second = vumo_collection_bytes_buffer_at(buffers, 0);
  ASSERT_NE(first, second);
  vumo_bytes_buffer_destroy(first);
  vumo_collection_bytes_buffer_destroy(buffers);
  ASSERT_EQ(vumo_bytes_buffer_len(second), 3u);
  EXPECT_EQ(Bytes(vumo_bytes_buffer_buf(second), vumo_bytes_buffer_buf(second) + 3), Bytes(bytes, bytes + 3));
  vumo_bytes_buffer_destroy(second);

  vumo_collection_string_buffer* texts = vumo_collection_string_buffer_init();
  vumo_collection_string_buffer_append(texts, "hello");
  // 0xfe is not valid UTF-8, so this append is dropped and index 1 is already past the end.
  vumo_collection_string_buffer_append(texts, "\xfe");
  ASSERT_EQ(vumo_collection_string_buffer_len(texts), 1u);
  vumo_string_buffer* text = vumo_collection_string_buffer_at(texts, 0);
  EXPECT_EQ(vumo_collection_string_buffer_at(texts, 1), nullptr);
  vumo_collection_string_buffer_destroy(texts);
  EXPECT_STREQ(vumo_string_buffer_ptr(text), "hello");
  vumo_string_buffer_destroy(text);

  vumo_collection_signing_public_key* keys = vumo_collection_signing_public_key_init();
  vumo_signing_public_key* key = vumo_signing_public_key_init();
  vumo_collection_signing_public_key_append(keys, key);
  vumo_signing_public_key* copy = vumo_collection_signing_public_key_at(keys, 0);
  // A different handle with equal contents. The original, the collection and the copy are then
  // destroyed one by one, each owning its own key.
  EXPECT_NE(copy, key);
  EXPECT_TRUE(vumo_signing_public_key_matches(copy, key));
  EXPECT_EQ(vumo_collection_signing_public_key_at(keys, 1), nullptr);
  vumo_signing_public_key_destroy(key);
  vumo_collection_signing_public_key_destroy(keys);
  vumo_signing_public_key_destroy(copy);
}

// Nothing is appended, so this covers just the empty state: length 0, and null rather than a read
// past the end at index 0.
TEST(ValuesBasicCollections, FamiliesFilledByOthersStartEmpty) {
  vumo_collection_credential_claim_field* fields = vumo_collection_credential_claim_field_init();
  EXPECT_EQ(vumo_collection_credential_claim_field_len(fields), 0u);
  EXPECT_EQ(vumo_collection_credential_claim_field_at(fields, 0), nullptr);
  vumo_collection_credential_claim_field_destroy(fields);
  vumo_collection_message_id* ids = vumo_collection_message_id_init();
  EXPECT_EQ(vumo_collection_message_id_len(ids), 0u);
  EXPECT_EQ(vumo_collection_message_id_at(ids, 0), nullptr);
  vumo_collection_message_id_destroy(ids);
  vumo_collection_object* objects = vumo_collection_object_init();
  EXPECT_EQ(vumo_collection_object_len(objects), 0u);
  EXPECT_EQ(vumo_collection_object_at(objects, 0), nullptr);
  vumo_collection_object_destroy(objects);
}

// ---- keys ---------------------------------------------------------------------------------

std::string signing_key_text() { return "00" + std::string(64, 'a'); }

// A key from init holds 33 zero bytes, one type byte and 32 key bytes, which makes 66 hex digits.
// Each call is tried one unit short and then with the size that fits.
TEST(ValuesBasicKeys, EncodeAndAsBytesNeedTheExactLength) {
  vumo_signing_public_key* key = vumo_signing_public_key_init();
  std::array<char, 67> text;
  // One char more than the 66 digits. The filler shows both that a refused call wrote nothing and
  // that a successful one stopped at index 65.
  text.fill('#');
  EXPECT_EQ(vumo_signing_public_key_encode(key, text.data(), 65), STATUS_INPUT_BUFFER_INSUFFICIENT);
  EXPECT_EQ(text[0], '#');
  ASSERT_EQ(vumo_signing_public_key_encode(key, text.data(), 66), STATUS_OK);
  EXPECT_EQ(std::string(text.data(), 66), std::string(66, '0'));
  EXPECT_EQ(text[66], '#') << "no terminator is written";

  // 33 bytes plus one guard byte at index 33.
  std::array<uint8_t, 34> bytes;
  bytes.fill(0xee);
  EXPECT_EQ(vumo_signing_public_key_as_bytes(key, bytes.data(), 32), STATUS_INPUT_BUFFER_INSUFFICIENT);
  EXPECT_EQ(bytes[0], 0xee);
  ASSERT_EQ(vumo_signing_public_key_as_bytes(key, bytes.data(), 33), STATUS_OK);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 33), Bytes(33, 0));
  EXPECT_EQ(bytes[33], 0xee);
  vumo_signing_public_key_destroy(key);

  vumo_exchange_public_key* exchange = vumo_exchange_public_key_init();
  // text and bytes still hold the results from the signing key, so only the status is checked for
  // the exchange key.
  EXPECT_EQ(vumo_exchange_public_key_encode(exchange, text.data(), 65), STATUS_INPUT_BUFFER_INSUFFICIENT);
  EXPECT_EQ(vumo_exchange_public_key_as_bytes(exchange, bytes.data(), 32), STATUS_INPUT_BUFFER_INSUFFICIENT);
  EXPECT_EQ(vumo_exchange_public_key_as_bytes(exchange, bytes.data(), 33), STATUS_OK);
  vumo_exchange_public_key_destroy(exchange);
}

TEST(ValuesBasicKeys, DecodeChecksLengthDigitsAndType) {
  // The two texts differ only in the leading type byte: 00 marks a signing key and 01 an exchange
  // key. Each row below goes through both decoders, so a key of one type must be refused by the
  // other.
  const std::string signing = signing_key_text();
  const std::string exchange = "01" + signing.substr(2);
  struct Case {
    std::string text;
    vumo_status signing_status;
    vumo_status exchange_status;
  };
  // The rows also pin which error wins. Fewer than 66 characters is reported first, then an odd
  // count or a non-hex digit, then a wrong type, and excess length last. So the signing text plus
  // "00", 34 bytes in all, is a length error for the signing decoder but an unknown algorithm for
  // the exchange decoder.
  const Case cases[] = {
      {signing, STATUS_OK, STATUS_KEY_PAIR_ALGORITHM_UNKNOWN},
      {exchange, STATUS_KEY_PAIR_ALGORITHM_UNKNOWN, STATUS_OK},
      {"00" + std::string(64, 'A'), STATUS_OK, STATUS_KEY_PAIR_ALGORITHM_UNKNOWN},
      {signing.substr(0, 65), STATUS_INPUT_BUFFER_INSUFFICIENT, STATUS_INPUT_BUFFER_INSUFFICIENT},
      {"", STATUS_INPUT_BUFFER_INSUFFICIENT, STATUS_INPUT_BUFFER_INSUFFICIENT},
      {signing + "0", STATUS_KEY_PAIR_DECODE_INVALID_DATA, STATUS_KEY_PAIR_DECODE_INVALID_DATA},
      {"00" + std::string(63, 'a') + "g", STATUS_KEY_PAIR_DECODE_INVALID_DATA, STATUS_KEY_PAIR_DECODE_INVALID_DATA},
      {signing + "00", STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH, STATUS_KEY_PAIR_ALGORITHM_UNKNOWN},
      {exchange + "00", STATUS_KEY_PAIR_ALGORITHM_UNKNOWN, STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as null so that the check after the call can tell whether the decoder wrote to it.
    vumo_signing_public_key* signing_key = nullptr;
    EXPECT_EQ(vumo_signing_public_key_decode(&signing_key, c.text.data(), c.text.size()), c.signing_status);
    EXPECT_EQ(signing_key != nullptr, c.signing_status == STATUS_OK) << "written only on success";
    vumo_exchange_public_key* exchange_key = nullptr;
    EXPECT_EQ(vumo_exchange_public_key_decode(&exchange_key, c.text.data(), c.text.size()), c.exchange_status);
    EXPECT_EQ(exchange_key != nullptr, c.exchange_status == STATUS_OK);

    // One buffer serves both branches, since no row decodes successfully as both types.
    std::array<char, 66> encoded{};
    if (signing_key != nullptr) {
      // The result is compared with signing and not with c.text, because the row of 64 'A' has to
      // come back as 64 'a'.
      ASSERT_EQ(vumo_signing_public_key_encode(signing_key, encoded.data(), encoded.size()), STATUS_OK);
      EXPECT_EQ(std::string(encoded.data(), 66), signing) << "always lower-case";
    }
    if (exchange_key != nullptr) {
      ASSERT_EQ(vumo_exchange_public_key_encode(exchange_key, encoded.data(), encoded.size()), STATUS_OK);
      EXPECT_EQ(std::string(encoded.data(), 66), exchange);
    }
    // In each row at least one of these is still null, so the loop relies on destroy accepting
    // null, which the last test of the file checks.
    vumo_signing_public_key_destroy(signing_key);
    vumo_exchange_public_key_destroy(exchange_key);
  }
}

TEST(ValuesBasicKeys, FromBytesKeepsEveryByteOfAnyType) {
  Bytes bytes(40);
  // The cast wraps at 256: the bytes run from f0 to ff and then from 00 to 17. The first one is
  // neither 00 nor 01, so success shows that from_bytes, unlike decode, does not check the type.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xf0 + i);
  vumo_signing_public_key* key = nullptr;
  EXPECT_EQ(vumo_signing_public_key_from_bytes(&key, bytes.data(), 32), STATUS_INPUT_BUFFER_INSUFFICIENT);
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&key, bytes.data(), bytes.size()), STATUS_OK);
  Bytes out(40);
  // The size needed follows the bytes the key holds, here 40, and not the usual 33, so 39 is one
  // short.
  EXPECT_EQ(vumo_signing_public_key_as_bytes(key, out.data(), 39), STATUS_INPUT_BUFFER_INSUFFICIENT);
  ASSERT_EQ(vumo_signing_public_key_as_bytes(key, out.data(), out.size()), STATUS_OK);
  EXPECT_EQ(out, bytes);
  // Two digits for each of the 40 bytes.
  std::string text(80, '\0');
  ASSERT_EQ(vumo_signing_public_key_encode(key, text.data(), text.size()), STATUS_OK);
  EXPECT_EQ(text, hex(bytes.data(), bytes.size()));
  vumo_signing_public_key_destroy(key);

  vumo_exchange_public_key* exchange = nullptr;
  EXPECT_EQ(vumo_exchange_public_key_from_bytes(&exchange, bytes.data(), 32), STATUS_INPUT_BUFFER_INSUFFICIENT);
  ASSERT_EQ(vumo_exchange_public_key_from_bytes(&exchange, bytes.data(), 33), STATUS_OK);
  vumo_exchange_public_key_destroy(exchange);
}

TEST(ValuesBasicKeys, MatchesComparesLengthAndEveryByte) {
  // One byte more than a normal key, so the same buffer supplies both the 33-byte keys and the
  // longer one.
  Bytes bytes(34, 7);
  bytes[0] = 0;
  vumo_signing_public_key* a = nullptr;
  vumo_signing_public_key* b = nullptr;
  vumo_signing_public_key* typed = nullptr;
  vumo_signing_public_key* longer = nullptr;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&a, bytes.data(), 33), STATUS_OK);
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&b, bytes.data(), 33), STATUS_OK);
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&longer, bytes.data(), 34), STATUS_OK);
  // Changed only after a, b and longer were made. The test depends on those keys holding their own
  // copies: if they pointed at this buffer, a and typed would be equal.
  bytes[0] = 1;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&typed, bytes.data(), 33), STATUS_OK);
  EXPECT_TRUE(vumo_signing_public_key_matches(a, b));
  EXPECT_FALSE(vumo_signing_public_key_matches(a, typed)) << "same key bytes, other type byte";
  // The first 33 bytes are identical, so a comparison that stopped at the shorter length would
  // wrongly report a match.
  EXPECT_FALSE(vumo_signing_public_key_matches(a, longer));
  for (auto* key : {a, b, typed, longer}) vumo_signing_public_key_destroy(key);
}

TEST(ValuesBasicKeys, VerifyAcceptsOnlyAValidSignature) {
  // libsodium returns 0 on first initialisation, 1 if it was already done and -1 on failure, so
  // anything from 0 up is fine.
  ASSERT_GE(sodium_init(), 0);
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_keypair(public_key.data(), secret_key.data());
  const std::string message = "the message";
  // An Ed25519 signature takes 64 bytes. The spare zero byte lets the 65-byte case read within the
  // array.
  std::array<uint8_t, 65> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                       secret_key.data());

  // Braces make a vector with one element, the type byte 0; the 32 public key bytes follow to give
  // the 33-byte form.
  Bytes address{0};
  address.insert(address.end(), public_key.begin(), public_key.end());
  vumo_signing_public_key* key = nullptr;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&key, address.data(), address.size()), STATUS_OK);
  // Same key bytes under type 1, used to show that verify goes by the key bytes alone.
  address[0] = 1;
  vumo_signing_public_key* other_type = nullptr;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&other_type, address.data(), address.size()), STATUS_OK);
  vumo_signing_public_key* zero = vumo_signing_public_key_init();

  // A single changed bit keeps the length at 64, so this case can only fail in the signature check
  // itself and not in the length check.
  auto flipped = signature;
  flipped[5] ^= 1;
  const auto* text = reinterpret_cast<const uint8_t*>(message.data());
  struct Case {
    const char* name;
    const vumo_signing_public_key* key;
    const uint8_t* signature;
    size_t signature_len;
    size_t message_len;
    bool valid;
  };
  // The rows borrow the keys and signature arrays, so those must live until the loop ends. The
  // "other message" row keeps the same text pointer and cuts the length from 11 to 10, which
  // verifies "the messag" instead.
  const Case cases[] = {
      {"valid", key, signature.data(), 64, message.size(), true},
      {"type byte not examined", other_type, signature.data(), 64, message.size(), true},
      {"63 bytes", key, signature.data(), 63, message.size(), false},
      {"65 bytes", key, signature.data(), 65, message.size(), false},
      {"flipped", key, flipped.data(), 64, message.size(), false},
      {"other message", key, signature.data(), 64, message.size() - 1, false},
      {"other key", zero, signature.data(), 64, message.size(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vumo_signing_public_key_verify(c.key, text, c.message_len, c.signature, c.signature_len), c.valid)
        << c.name;
  }
  for (auto* k : {key, other_type, zero}) vumo_signing_public_key_destroy(k);
}

TEST(ValuesBasicKeys, SealAnonymousOpensOnlyWithTheRecipientsSecret) {
  ASSERT_GE(sodium_init(), 0);
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> public_key{};
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> secret_key{};
  crypto_box_keypair(public_key.data(), secret_key.data());
  // One element, the type byte 1 of an exchange key, ahead of the 32 key bytes.
  Bytes address{1};
  address.insert(address.end(), public_key.begin(), public_key.end());
  vumo_exchange_public_key* key = nullptr;
  ASSERT_EQ(vumo_exchange_public_key_from_bytes(&key, address.data(), address.size()), STATUS_OK);

  // The empty message is included because sealing adds a fixed 48 bytes, a 32-byte ephemeral
  // public key and a 16-byte tag, so even no text gives 48 bytes of output.
  for (const std::string& message : {std::string(), std::string("sealed text")}) {
    SCOPED_TRACE(message.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    // One byte short of what is needed: 47 for the empty message and 58 for the 11-byte one. The
    // filler must survive, so a refusal has to come before any output is written.
    Bytes short_output(message.size() + 47, 0xee);
    EXPECT_EQ(vumo_exchange_public_key_seal_anonymous(key, bytes, message.size(), short_output.data(),
                                                      short_output.size()),
              STATUS_INPUT_BUFFER_INSUFFICIENT);
    EXPECT_EQ(short_output, Bytes(message.size() + 47, 0xee));

    Bytes first(message.size() + 48);
    Bytes second(message.size() + 48);
    ASSERT_EQ(vumo_exchange_public_key_seal_anonymous(key, bytes, message.size(), first.data(), first.size()),
              STATUS_OK);
    ASSERT_EQ(vumo_exchange_public_key_seal_anonymous(key, bytes, message.size(), second.data(), second.size()),
              STATUS_OK);
    EXPECT_NE(first, second) << "a fresh ephemeral key per seal";
    Bytes opened(message.size());
    // Opened by libsodium directly and not through vumo.h, which ties the output to the standard
    // sealed box format instead of merely to itself.
    ASSERT_EQ(crypto_box_seal_open(opened.data(), first.data(), first.size(), public_key.data(), secret_key.data()),
              0);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), message);
  }
  vumo_exchange_public_key_destroy(key);

  // 32 zero key bytes are a low-order point: no shared secret, an orderly status.
  vumo_exchange_public_key* zero = vumo_exchange_public_key_init();
  // Exactly the 51 bytes needed for 3 bytes of message, so the failure cannot be about buffer
  // size.
  Bytes output(48 + 3, 0xee);
  const uint8_t message[] = {1, 2, 3};
  EXPECT_EQ(vumo_exchange_public_key_seal_anonymous(zero, message, 3, output.data(), output.size()),
            STATUS_KEY_PAIR_CONVERSION_FAILED);
  EXPECT_EQ(output, Bytes(51, 0xee));
  vumo_exchange_public_key_destroy(zero);
}

TEST(ValuesBasicBuffers, BytesBufferHoldsACopy) {
  uint8_t bytes[] = {9, 8, 7};
  vumo_bytes_buffer* buffer = vumo_bytes_buffer_create(bytes, sizeof bytes);
  // Changes the source after the buffer was made; reading 9 below proves the buffer does not share
  // the caller's memory.
  bytes[0] = 0;
  ASSERT_EQ(vumo_bytes_buffer_len(buffer), 3u);
  EXPECT_EQ(vumo_bytes_buffer_buf(buffer)[0], 9);
  vumo_bytes_buffer_destroy(buffer);
  vumo_bytes_buffer* empty = vumo_bytes_buffer_create(nullptr, 0);
  EXPECT_EQ(vumo_bytes_buffer_len(empty), 0u);
  vumo_bytes_buffer_destroy(empty);
}

// ---- file encryption and crypto helpers ---------------------------------------------------

class ValuesBasicFiles : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. Clearing the directory first matters
  // because an id can be reused, and encryption and decryption refuse a destination that already
  // exists, so a leftover file would fail the test.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vumo-values-basic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Only joins the name and creates nothing. It returns a temporary, so path(...).c_str() is valid
  // just until the end of the call it is passed to.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The stream is a temporary that closes at the end of the statement, so the content is on its
  // way to the file before the next call opens it.
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, so tests that care whether a file
  // exists ask fs::exists.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

TEST_F(ValuesBasicFiles, RoundTripAndItsFailures) {
  // Checked before anything else because the 39-byte arrays below are written without a length
  // argument.
  ASSERT_EQ(vumo_crypto_aes_gcm_encrypt_file_key_length(), 39u);
  // 8315 bytes: two full chunks of 4096 and a partial one of 123, so both kinds of chunk are
  // covered.
  const std::string plain(4096 * 2 + 123, 'p');
  write(path("plain"), plain);
  std::array<uint8_t, 39> record{};
  ASSERT_EQ(vumo_crypto_aes_gcm_encrypt_file(path("plain").c_str(), path("sealed").c_str(), record.data()),
            STATUS_OK);
  // Each chunk grows by 16 bytes: 2 * 4112 + 139 = 8363.
  EXPECT_EQ(fs::file_size(path("sealed")), 2 * 4112 + 123 + 16u);

  ASSERT_EQ(vumo_crypto_aes_gcm_decrypt_file(path("sealed").c_str(), path("opened").c_str(), record.data()),
            STATUS_OK);
  EXPECT_EQ(read(path("opened")), plain);
  struct stat info {};
  ASSERT_EQ(::stat(path("opened").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "decrypted plaintext is for its owner only";

  // An existing destination is refused and left as it was.
  EXPECT_EQ(vumo_crypto_aes_gcm_decrypt_file(path("sealed").c_str(), path("opened").c_str(), record.data()),
            STATUS_STORAGE_CANT_OPEN);
  EXPECT_EQ(read(path("opened")), plain);
  // Here the source is also the destination. It must be refused because it exists, and the filler
  // shows that the record was left alone.
  std::array<uint8_t, 39> untouched;
  untouched.fill(0xee);
  EXPECT_EQ(vumo_crypto_aes_gcm_encrypt_file(path("plain").c_str(), path("plain").c_str(), untouched.data()),
            STATUS_STORAGE_CANT_OPEN);
  EXPECT_EQ(untouched[0], 0xee) << "the key record is written only on success";

  // One flipped bit in the key record. The destination is a new name, so the error comes from the
  // failed decryption and not from an existing file.
  auto wrong = record;
  wrong[20] ^= 1;
  EXPECT_EQ(vumo_crypto_aes_gcm_decrypt_file(path("sealed").c_str(), path("wrong").c_str(), wrong.data()),
            STATUS_STORAGE_IO_ERROR);
  EXPECT_FALSE(fs::exists(path("wrong"))) << "nothing unauthenticated is left behind";

  // Keeps exactly the first sealed chunk. That chunk is intact in itself, so the cut is found only
  // if decryption notices that the final chunk never came.
  write(path("cut"), read(path("sealed")).substr(0, 4112));
  EXPECT_EQ(vumo_crypto_aes_gcm_decrypt_file(path("cut").c_str(), path("cut.out").c_str(), record.data()),
            STATUS_STORAGE_IO_ERROR);
  EXPECT_FALSE(fs::exists(path("cut.out")));
}

TEST_F(ValuesBasicFiles, PathsMustBeUtf8) {
  write(path("plain"), "x");
  std::array<uint8_t, 39> record;
  record.fill(0xee);
  // 0xff makes the whole path invalid UTF-8. It is tried as source and as destination, and the
  // error must be the encoding one.
  const std::string bad = path("bad\xff");
  EXPECT_EQ(vumo_crypto_aes_gcm_encrypt_file(bad.c_str(), path("out").c_str(), record.data()),
            STATUS_PARAMETER_INVALID_UTF8);
  EXPECT_EQ(vumo_crypto_aes_gcm_encrypt_file(path("plain").c_str(), bad.c_str(), record.data()),
            STATUS_PARAMETER_INVALID_UTF8);
  // The source is no sealed file at all, so this status also shows that the path is judged before
  // the content.
  EXPECT_EQ(vumo_crypto_aes_gcm_decrypt_file(path("plain").c_str(), bad.c_str(), record.data()),
            STATUS_PARAMETER_INVALID_UTF8);
  EXPECT_EQ(record[0], 0xee);
  EXPECT_FALSE(fs::exists(path("out")));
  // A well-formed path to a file that does not exist gives the open error, which keeps the two
  // causes apart. It runs after the check that "out" is absent, so that check speaks only for the
  // encoding failures.
  EXPECT_EQ(vumo_crypto_aes_gcm_encrypt_file(path("missing").c_str(), path("out").c_str(), record.data()),
            STATUS_STORAGE_CANT_OPEN);
}

TEST(ValuesBasicCrypto, DigestAndRandomBytes) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
  };
  for (const auto& c : cases) {
    // The expected values are the published SHA3-256 digests, so this test anchors the function
    // that the object test later uses to compute its own expectations.
    std::array<uint8_t, 32> digest{};
    vumo_crypto_sha3_256(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), digest.data());
    EXPECT_EQ(hex(digest.data(), digest.size()), c.digest) << c.input;
  }

  // One byte longer than an id and zeroed, so index 20 works as a guard. Two equal ids by chance
  // would need a match over 160 random bits.
  std::array<uint8_t, 21> first;
  std::array<uint8_t, 21> second;
  first.fill(0);
  second.fill(0);
  vumo_crypto_random_id(first.data());
  vumo_crypto_random_id(second.data());
  EXPECT_NE(first, second);
  EXPECT_EQ(first[20], 0) << "exactly 20 bytes are written";
  std::array<uint8_t, 64> random{};
  // Asks for 63 of the 64 bytes; the last one has to stay zero while the rest change.
  vumo_crypto_random_bytes(random.data(), 63);
  EXPECT_NE(random, decltype(random){});
  EXPECT_EQ(random[63], 0);
  vumo_crypto_random_bytes(nullptr, 0);  // nothing asked, nothing touched
}

// ---- objects ------------------------------------------------------------------------------

TEST(ValuesBasicObjects, CreateHashesTheDataAndLeavesIdAndKeyAbsent) {
  struct Case {
    std::string mime;
    std::string data;
  };
  const Case cases[] = {{"text/plain", "attachment"}, {"", ""}, {"image/png; name=\"\xc3\xa9\"", std::string(5000, 'z')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    // The id and key must still be null right after create, whereas the hash is there at once,
    // even for the row with no data.
    vumo_object* object = nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(c.data.data());
    ASSERT_EQ(vumo_object_create(&object, c.mime.c_str(), data, c.data.size()), STATUS_OK);
    EXPECT_EQ(vumo_object_id(object), nullptr);
    EXPECT_EQ(vumo_object_key(object), nullptr);
    EXPECT_STREQ(vumo_object_mime(object), c.mime.c_str());
    ASSERT_EQ(vumo_object_data_len(object), c.data.size());
    // Skipped for empty data because the buffer pointer may be null then, and memcmp must not be
    // given null even for length 0.
    if (!c.data.empty()) {
      EXPECT_EQ(std::memcmp(vumo_object_data_buf(object), c.data.data(), c.data.size()), 0);
    }
    std::array<uint8_t, 32> digest{};
    vumo_crypto_sha3_256(data, c.data.size(), digest.data());
    ASSERT_NE(vumo_object_hash(object), nullptr);
    EXPECT_EQ(std::memcmp(vumo_object_hash(object), digest.data(), 32), 0);
    vumo_object_destroy(object);
  }

  // The variable's own address serves as a marker that is not null and is never dereferenced.
  // Starting from null could not tell a pointer left alone from one that was reset, and the failed
  // call must leave it alone.
  vumo_object* untouched = reinterpret_cast<vumo_object*>(&untouched);
  const uint8_t byte = 1;
  EXPECT_EQ(vumo_object_create(&untouched, "text/\xff", &byte, 1), STATUS_PARAMETER_INVALID_UTF8);
  EXPECT_EQ(untouched, reinterpret_cast<vumo_object*>(&untouched));
}

// ---- platform records ---------------------------------------------------------------------

TEST(ValuesBasicPlatform, AttestationsKeepTheirKindAddressAndToken) {
  Bytes address_bytes(33, 0x42);
  address_bytes[0] = 0;
  vumo_signing_public_key* address = nullptr;
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&address, address_bytes.data(), address_bytes.size()), STATUS_OK);
  // The constructor is part of the row, so both kinds of attestation run through the same checks.
  struct Case {
    vumo_platform_attestation* (*make)(const vumo_signing_public_key*, const uint8_t*, size_t);
    vumo_platform_attestation_type type;
    Bytes token;
  };
  // The first token has a zero in the middle and must keep its length of 3; handling it as a C
  // text would cut it to 1. The second is empty, which is allowed.
  const Case cases[] = {
      {vumo_platform_attestation_play_integrity, INTEGRITY_ANDROID_PLAY_INTEGRITY, Bytes{1, 0, 2}},
      {vumo_platform_attestation_device_check, INTEGRITY_IOS_DEVICE_CHECK, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    vumo_platform_attestation* attestation = c.make(address, c.token.data(), c.token.size());
    EXPECT_EQ(vumo_platform_attestation_integrity_type(attestation), c.type);
    ASSERT_EQ(vumo_platform_attestation_integrity_token_len(attestation), c.token.size());
    if (!c.token.empty()) {
      const uint8_t* token = vumo_platform_attestation_integrity_token_buf(attestation);
      EXPECT_EQ(Bytes(token, token + c.token.size()), c.token);
    }
    // The caller owns this key. It is used after the attestation is gone and then destroyed
    // separately.
    vumo_signing_public_key* application = vumo_platform_attestation_application_address(attestation);
    vumo_platform_attestation_destroy(attestation);
    EXPECT_TRUE(vumo_signing_public_key_matches(application, address)) << "outlives the attestation";
    vumo_signing_public_key_destroy(application);
  }

  // An empty push token is accepted; only the encoding is checked below. c0 af is an overlong
  // spelling of '/', which UTF-8 forbids, and a refusal gives null, so there is nothing to destroy
  // for it.
  vumo_platform_push* fcm = vumo_platform_push_fcm(address, "device-token");
  vumo_platform_push* apns = vumo_platform_push_apns(address, "");
  EXPECT_NE(fcm, nullptr);
  EXPECT_NE(apns, nullptr);
  EXPECT_EQ(vumo_platform_push_fcm(address, "bad \xc0\xaf"), nullptr);
  EXPECT_EQ(vumo_platform_push_apns(address, "\xff"), nullptr);
  vumo_platform_push_destroy(fcm);
  vumo_platform_push_destroy(apns);
  vumo_signing_public_key_destroy(address);
}

// ---- network time and tokens --------------------------------------------------------------

TEST(ValuesBasicTime, NetworkTimeStartsAsTheSystemTime) {
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The order of the three reads is the test: the library's time must fall between two system
  // readings in whole seconds. This test does not switch network time on, so no server offset is
  // expected.
  const int64_t before = seconds();
  const int64_t now = vumo_ntp_now();
  const int64_t after = seconds();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(ValuesBasicTokens, DecodeChecksOnlyVersionAndType) {
  struct Case {
    Bytes bytes;
    vumo_status status;
  };
  // The first byte is the version and the second the type. Types 2, 3 and 6 pass while 0 and 7 do
  // not. A missing byte counts as an invalid one, so {1} fails on type and {} on version. Bytes
  // after the type are not judged here: {1, 3} with no body and {1, 2, aa, bb} both decode.
  const Case cases[] = {
      {{1, 3}, STATUS_OK},
      {{1, 2, 0xaa, 0xbb}, STATUS_OK},
      {{1, 6}, STATUS_OK},
      {{1, 7}, STATUS_TOKEN_TYPE_INVALID},
      {{1, 0}, STATUS_TOKEN_TYPE_INVALID},
      {{1}, STATUS_TOKEN_TYPE_INVALID},
      {{2, 1}, STATUS_TOKEN_VERSION_INVALID},
      {{}, STATUS_TOKEN_VERSION_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes.data(), c.bytes.size()));
    vumo_token* token = nullptr;
    // The output pointer comes last here, whereas the key decoders and vumo_object_create take it
    // first.
    EXPECT_EQ(vumo_token_decode(c.bytes.data(), c.bytes.size(), &token), c.status);
    EXPECT_EQ(token != nullptr, c.status == STATUS_OK) << "written only on success";
    vumo_token_destroy(token);
  }
}

TEST(ValuesBasicDestroy, NullIsHarmlessForEveryType) {
  // There is nothing to compare: the test passes if each call returns. The key and token tables
  // above depend on this, since they destroy their handles without looking at whether decoding
  // succeeded.
  vumo_collection_signing_public_key_destroy(nullptr);
  vumo_collection_bytes_buffer_destroy(nullptr);
  vumo_collection_string_buffer_destroy(nullptr);
  vumo_collection_credential_type_destroy(nullptr);
  vumo_collection_presentation_type_destroy(nullptr);
  vumo_collection_value_key_destroy(nullptr);
  vumo_collection_credential_claim_field_destroy(nullptr);
  vumo_collection_key_value_pair_destroy(nullptr);
  vumo_collection_message_id_destroy(nullptr);
  vumo_collection_object_destroy(nullptr);
  vumo_collection_token_destroy(nullptr);
  vumo_document_scan_result_destroy(nullptr);
  vumo_signing_public_key_destroy(nullptr);
  vumo_exchange_public_key_destroy(nullptr);
  vumo_bytes_buffer_destroy(nullptr);
  vumo_string_buffer_destroy(nullptr);
  vumo_log_entry_destroy(nullptr);
  vumo_reference_destroy(nullptr);
  vumo_integrity_request_destroy(nullptr);
  vumo_object_destroy(nullptr);
  vumo_platform_attestation_destroy(nullptr);
  vumo_platform_push_destroy(nullptr);
  vumo_token_destroy(nullptr);
}

}  // namespace
