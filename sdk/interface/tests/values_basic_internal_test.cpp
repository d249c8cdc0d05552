// The helpers other families call (type list conversions, the scan result, object handles) and
// the collections that only accessors fill, built from core values the way those accessors do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/primitives.hpp"
#include "records/values.hpp"
#include "token/token.hpp"
#include "values/collections.hpp"
#include "values/objects.hpp"
#include "vumo.h"

namespace {

namespace collections = vumo::interface::collections;
using vumo::core::crypto::aead::Object;
using Bytes = std::vector<uint8_t>;

// Each list goes into a collection and back again, so a lost, reordered or altered entry shows up
// as an unequal vector.
TEST(ValuesBasicTypeLists, ConvertBothWaysInOrder) {
  const std::vector<std::string> types{"VerifiableCredential", "EmailCredential", ""};
  vumo_collection_credential_type* credential_types = collections::credential_types_from_list(types);
  ASSERT_NE(credential_types, nullptr);
  ASSERT_EQ(vumo_collection_credential_type_len(credential_types), 3u);
  EXPECT_STREQ(vumo_collection_credential_type_at(credential_types, 1), "EmailCredential");
  // The primary type is the last entry of the list, index 2 of three.
  EXPECT_STREQ(vumo_collection_credential_type_primary(credential_types), "");
  EXPECT_EQ(collections::credential_types_to_list(*credential_types), types);
  // The strings are copied out before the comparison, while the collection they came from is still
  // alive.
  const auto views = collections::credential_type_strings(*credential_types);
  EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), types);
  vumo_collection_credential_type_destroy(credential_types);

  vumo_collection_presentation_type* presentation_types = collections::presentation_types_from_list(types);
  ASSERT_NE(presentation_types, nullptr);
  EXPECT_EQ(collections::presentation_types_to_list(*presentation_types), types);
  vumo_collection_presentation_type_destroy(presentation_types);

  // A text with a NUL byte has no C form: no collection at all rather than a shortened type.
  const std::vector<std::string> with_nul{"Verifiable", std::string("Email\0Credential", 16)};
  // One bad entry rejects the whole list, although "Verifiable" alone would be accepted. The
  // explicit length of 16 (5 + 1 + 10) is what keeps the NUL inside the string; without it the
  // text would end at "Email".
  EXPECT_EQ(collections::credential_types_from_list(with_nul), nullptr);
  EXPECT_EQ(collections::presentation_types_from_list(with_nul), nullptr);
}

// Each call for the fields builds a new collection that belongs to the caller. The destroys are
// interleaved with the reads to prove that no copy leans on the result or on another copy.
TEST(ValuesBasicScanResult, HandsOutTypeAndFreshCopiesOfTheFields) {
  vumo_document_scan_result* result =
      collections::document_scan_result_from_scan({"passport", {{"surname", "Lovelace"}, {"given", "Ada"}}});
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(vumo_document_scan_result_document_type(result), "passport");
  vumo_collection_key_value_pair* first = vumo_document_scan_result_document_fields(result);
  vumo_collection_key_value_pair* second = vumo_document_scan_result_document_fields(result);
  ASSERT_NE(first, second);
  // The result goes first on purpose: both field collections must stay readable without it.
  vumo_document_scan_result_destroy(result);
  ASSERT_EQ(vumo_collection_key_value_pair_len(first), 2u);
  EXPECT_STREQ(vumo_collection_key_value_pair_key_at(first, 1), "given");
  EXPECT_STREQ(vumo_collection_key_value_pair_value_at(first, 1), "Ada");
  // Destroying one copy must leave the other intact, so the second is read only after this.
  vumo_collection_key_value_pair_destroy(first);
  EXPECT_STREQ(vumo_collection_key_value_pair_value_at(second, 0), "Lovelace");
  vumo_collection_key_value_pair_destroy(second);

  vumo_document_scan_result* empty = collections::document_scan_result_from_scan({"licence", {}});
  vumo_collection_key_value_pair* none = vumo_document_scan_result_document_fields(empty);
  ASSERT_NE(none, nullptr) << "no fields is an empty collection, not NULL";
  EXPECT_EQ(vumo_collection_key_value_pair_len(none), 0u);
  vumo_collection_key_value_pair_destroy(none);
  vumo_document_scan_result_destroy(empty);

  // The document type is checked when the result is made: with a NUL in it there is no result at
  // all.
  EXPECT_EQ(collections::document_scan_result_from_scan({std::string("pass\0port", 9), {}}), nullptr);
  // A NUL in a field is noticed later than one in the type. The result is still made and only the
  // request for its fields gives NULL, which callers must tell apart from an empty collection.
  vumo_document_scan_result* nul_field =
      collections::document_scan_result_from_scan({"passport", {{"name", std::string("A\0a", 3)}}});
  ASSERT_NE(nul_field, nullptr);
  EXPECT_EQ(vumo_document_scan_result_document_fields(nul_field), nullptr);
  vumo_document_scan_result_destroy(nul_field);
}

// Builds an object as a reference to uploaded content: id, hash and key have the lengths the
// accessors accept (32, 32 and 44 bytes) and no data is set. Random bytes keep one field from
// passing for another in the comparisons.
Object uploaded_object() {
  Object object;
  object.mime_type = "image/png";
  object.id = vumo::core::crypto::random_bytes(32);
  object.hash = vumo::core::crypto::random_bytes(32);
  object.key = vumo::core::crypto::random_bytes(44);
  return object;
}

TEST(ValuesBasicObjects, CollectionHandsOutIndependentCopies) {
  vumo_collection_object* objects = vumo_collection_object_init();
  const Object source = uploaded_object();
  objects->push(source);
  vumo_object* first = vumo_collection_object_at(objects, 0);
  vumo_object* second = vumo_collection_object_at(objects, 0);
  // Both copies are read only after the collection is gone, so a handle that pointed into it would
  // fail here.
  vumo_collection_object_destroy(objects);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first, second);
  for (vumo_object* copy : {first, second}) {
    EXPECT_STREQ(vumo_object_mime(copy), "image/png");
    EXPECT_EQ(Bytes(vumo_object_id(copy), vumo_object_id(copy) + 32), *source.id);
    EXPECT_EQ(Bytes(vumo_object_hash(copy), vumo_object_hash(copy) + 32), source.hash);
    EXPECT_EQ(Bytes(vumo_object_key(copy), vumo_object_key(copy) + 44), *source.key);
    EXPECT_EQ(vumo_object_data_buf(copy), nullptr) << "a referenced object has no data until downloaded";
    EXPECT_EQ(vumo_object_data_len(copy), 0u);
  }
  // Equal contents are not enough: each copy must also have storage of its own.
  EXPECT_NE(vumo_object_id(first), vumo_object_id(second));
  vumo_object_destroy(first);
  // Reads the last of the 44 key bytes after the first copy is gone, which would fail if the two
  // shared a key.
  EXPECT_EQ(vumo_object_key(second)[43], (*source.key)[43]);
  vumo_object_destroy(second);
}

// Callers read 32, 32 and 44 bytes from these pointers without a length: a field of any other
// length (an object reference received from a peer) must read as absent.
TEST(ValuesBasicObjects, FieldsOfAnotherLengthReadAsAbsent) {
  // Each case damages one field of a good object and states which of the three accessors should
  // still give a pointer.
  struct Case {
    const char* name;
    void (*damage)(Object&);
    bool id, hash, key;
  };
  // The lengths tried are 31 for the id, 33 and 0 for the hash, 32 and 0 for the key. Both too
  // long and too short count as absent, and so does a field that is present but empty.
  const Case cases[] = {
      {"short id", [](Object& o) { o.id->pop_back(); }, false, true, true},
      {"long hash", [](Object& o) { o.hash.push_back(0); }, true, false, true},
      {"empty hash", [](Object& o) { o.hash.clear(); }, true, false, true},
      {"short key", [](Object& o) { o.key->resize(32); }, true, true, false},
      {"empty key", [](Object& o) { o.key->clear(); }, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case keeps the damage of one from reaching the next.
    Object object = uploaded_object();
    c.damage(object);
    vumo_object* handle = vumo::interface::object::into_handle(std::move(object));
    // A wrong length doesn't stop the handle from being made. It shows only in the accessor of
    // that field, and the other two keep working.
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(vumo_object_id(handle) != nullptr, c.id);
    EXPECT_EQ(vumo_object_hash(handle) != nullptr, c.hash);
    EXPECT_EQ(vumo_object_key(handle) != nullptr, c.key);
    vumo_object_destroy(handle);
  }

  // The mime type is handed out as a C string, so a NUL inside it (4 + 1 + 5 = 10 characters)
  // refuses the handle altogether, unlike a field of the wrong length.
  Object nul_mime = uploaded_object();
  nul_mime.mime_type = std::string("text\0plain", 10);
  EXPECT_EQ(vumo::interface::object::into_handle(std::move(nul_mime)), nullptr);
}

TEST(ValuesBasicTokens, KindFollowsTheTypeByteAndBytesStayWhole) {
  using vumo::core::token::TokenKind;
  struct Case {
    uint8_t type;
    TokenKind kind;
  };
  // Pairs each type byte from 1 to 6 with the kind it must decode to.
  const Case cases[] = {{1, TokenKind::Authentication}, {2, TokenKind::Bearer},    {3, TokenKind::Push},
                        {4, TokenKind::Subscription},   {5, TokenKind::Presented}, {6, TokenKind::Registration}};
  // Made with new but released by the exported destroy, so the two must remain a matching pair.
  vumo_collection_token* tokens = new vumo_collection_token{};
  for (const auto& c : cases) {
    // The type is the second byte. With type 3 the bytes are 1, 3, de, ad, be, ef, which decode as
    // Push and come back as the same six bytes.
    const Bytes bytes{1, c.type, 0xde, 0xad, 0xbe, 0xef};
    vumo_token* token = nullptr;
    ASSERT_EQ(vumo_token_decode(bytes.data(), bytes.size(), &token), STATUS_OK);
    EXPECT_EQ(token->token.kind(), c.kind) << int(c.type);
    EXPECT_EQ(token->token.bytes(), bytes) << "trailing bytes are kept unchanged";
    // The collection must keep its own copy, as the decoded token is destroyed right after.
    tokens->push(token->token);
    vumo_token_destroy(token);
  }
  ASSERT_EQ(vumo_collection_token_len(tokens), 6u);
  // Index 2 is the third case, type byte 3, hence Push below. Six tokens fill indexes 0 to 5, so
  // index 6 gives NULL.
  vumo_token* copy = vumo_collection_token_at(tokens, 2);
  EXPECT_EQ(vumo_collection_token_at(tokens, 6), nullptr);
  vumo_collection_token_destroy(tokens);
  // The token from at is a copy owned by the caller, so it is still readable after its collection
  // is destroyed.
  EXPECT_EQ(copy->token.kind(), TokenKind::Push);
  vumo_token_destroy(copy);
}

// Message ids are lent as bare pointers to 20 bytes with no length beside them. The pointer has to
// survive 100 further pushes, and is last read before the collection is destroyed.
TEST(ValuesBasicCollections, BorrowedElementsOfAccessorFilledFamilies) {
  vumo_collection_message_id* ids = vumo_collection_message_id_init();
  const Bytes id = vumo::core::crypto::random_bytes(20);
  ids->push(id);
  const uint8_t* first = vumo_collection_message_id_at(ids, 0);
  for (int i = 0; i < 100; ++i) ids->push(vumo::core::crypto::random_bytes(20));
  EXPECT_EQ(vumo_collection_message_id_at(ids, 0), first);
  EXPECT_EQ(Bytes(first, first + 20), id);
  vumo_collection_message_id_destroy(ids);

  vumo_collection_string_buffer* texts = vumo_collection_string_buffer_init();
  texts->push(std::string("a\0b", 3));
  // The push accepts the text and the refusal comes at access. NULL from this accessor can thus
  // mean an element that can't be shown, not only an index past the end.
  EXPECT_EQ(vumo_collection_string_buffer_at(texts, 0), nullptr) << "a text with a NUL byte has no C form";
  vumo_collection_string_buffer_destroy(texts);
}

TEST(ValuesBasicKeys, KeysTooShortForAKeyNeitherVerifyNorSeal) {
  // Other families make keys from whatever address bytes they received.
  vumo_signing_public_key short_signing{Bytes(10, 0)};
  const uint8_t signature[64] = {};
  // The signature has its full 64 bytes and the message is empty, which leaves the 10-byte key as
  // the reason for the refusal.
  EXPECT_FALSE(vumo_signing_public_key_verify(&short_signing, signature, 0, signature, 64));
  // These keys are plain local values built around raw bytes, not handles from init, so they must
  // not be passed to a destroy.
  vumo_exchange_public_key short_exchange{Bytes(10, 1)};
  uint8_t output[48];
  // An empty message needs 0 + 48 bytes of output, exactly what is given. The key length is
  // therefore what fails, with a status of its own rather than the one for a failed conversion.
  EXPECT_EQ(vumo_exchange_public_key_seal_anonymous(&short_exchange, nullptr, 0, output, sizeof output),
            STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH);
}

}  // namespace
