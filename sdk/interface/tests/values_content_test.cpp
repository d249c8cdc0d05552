// Message contents through the flat interface: every kind of the chat, receipt,
// introduction, credential, discovery, account pairing and signing families is built by its
// builder, encoded and decoded by the message codec as it travels, and read back field by
// field through the readers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../core/tests/credential/test_support.hpp"
#include "content/builders.hpp"
#include "content/kinds.hpp"
#include "credential/presentation.hpp"
#include "hashgraph/operation_builder.hpp"
#include "message/codec.hpp"
#include "message/signing.hpp"
#include "records/records.hpp"
#include "time/ntp.hpp"
#include "owned_handle.hpp"
#include "vumo.h"

namespace {

namespace message = vumo::core::message;
namespace credential = vumo::core::credential;
using vumo::core::keypair::SigningKeyPair;
using Bytes = std::vector<std::uint8_t>;

// Owns one handle of the interface and releases it with its type's destroy.
using vumo::interface::testing::Owned;

using Content = Owned<vumo_message_content, vumo_message_content_destroy>;

// Fills all twenty bytes with the seed, so different seeds give ids that compare unequal: id_of(1)
// is twenty bytes of 0x01. Twenty is also the length the id readers insist on, as
// IdsOfAnotherLengthReadAsNull shows with 19 and 21.
Bytes id_of(std::uint8_t seed) { return Bytes(20, seed); }
// Copies the bytes out of a borrowed pointer, so the result stays usable after the handle is
// released. NULL becomes an empty vector, which can never equal a 20-byte id, so a reader that
// wrongly returns NULL fails the comparison instead of crashing the test.
Bytes span_of(const std::uint8_t* p, std::size_t n) { return p == nullptr ? Bytes{} : Bytes(p, p + n); }

// What happens on the way to a peer: the kind's encoding, decoded again.
Content travelled(const vumo_message_content* content) {
  // The encoding is decoded under a kind code passed beside it, so the code and the bytes must be
  // taken from the same content.
  const auto bytes = message::proto::Content::encode(content->content);
  auto decoded = message::decode_content(message::kind_code_of(content->content.kind()), bytes);
  // EXPECT rather than ASSERT, because the ASSERT macros return void and do not compile in a
  // function that returns a value.
  EXPECT_TRUE(decoded.has_value());
  // The decoded content moves into a handle of its own that shares nothing with the argument.
  // Callers may therefore pass the raw pointer of a temporary, as in
  // travelled(finished(...).get()), since the temporary lives until the whole expression has
  // ended.
  return Content(new vumo_message_content{std::move(*decoded)});
}

// Puts a core content straight into a handle, past the builders and the codec. Tests use it to set
// field values directly, such as a 19-byte id or a status of -1, as if a peer had sent them.
Content wrap(message::Content content) { return Content(new vumo_message_content{std::move(content)}); }

// Deduces the content kind's finish function and builder type from the arguments. The builder is
// taken as const and is not released here, so the same one can be filled further and finished
// again, and the caller still has to destroy it.
template <class Finish, class Builder>
Content finished(Finish finish, const Builder* builder) {
  // Has to start as null: a refused finish leaves out untouched, and the returned Content would
  // otherwise own an indeterminate pointer.
  vumo_message_content* out = nullptr;
  EXPECT_EQ(finish(builder, &out), STATUS_OK);
  return Content(out);
}

// Builds an object that carries both an id and a key, which finish demands of attachments and
// assets. The caller owns the raw pointer. The key is filled with seed + 1, so swapped fields
// would show: seed 7 gives 32 id bytes of 0x07 and 44 key bytes of 0x08.
vumo_object* uploaded_object(std::string mime, std::uint8_t seed) {
  auto* object = new vumo_object{};
  object->object.mime_type = mime;
  object->object.id = Bytes(32, seed);
  object->object.key = Bytes(44, static_cast<std::uint8_t>(seed + 1));
  // Set on purpose although no test expects it back: view_of predicts has_data as false, so an
  // object whose bytes travelled along with its id and key would fail the comparison.
  object->object.data = Bytes{1, 2, 3};
  object->mime = mime;
  return object;
}

// Id, key and mime of every object, and whether any carries data.
struct ObjectView {
  Bytes id;
  Bytes key;
  std::string mime;
  // Expected to be false for every object read back from a content, even though uploaded_object
  // fills in data.
  bool has_data;
  // The defaulted comparison covers all four members, which lets one EXPECT_EQ on a vector check
  // the number of objects, their order and every field.
  friend bool operator==(const ObjectView&, const ObjectView&) = default;
};

// Takes ownership of the collection and deletes it once the views are copied, so it may be called
// directly on a reader's result. NULL and an empty collection both give an empty list; a missing
// id or key becomes empty bytes and so cannot match the 32 and 44 bytes of uploaded_object.
std::vector<ObjectView> objects_in(vumo_collection_object* collection) {
  std::vector<ObjectView> out;
  if (collection == nullptr) return out;
  for (const auto& object : collection->elements)
    out.push_back({object->id.value_or(Bytes{}), object->key.value_or(Bytes{}), object->mime_type,
                   object->data.has_value()});
  delete collection;
  return out;
}

// Gives the view an object should have after it has been through a content. It dereferences id and
// key without a check, so it may only be given objects that have both, as those from
// uploaded_object do.
ObjectView view_of(const vumo_object* object) {
  return {*object->object.id, *object->object.key, object->object.mime_type, false};
}

// GoogleTest constructs a new fixture for each test, so every test gets three freshly generated
// key pairs and no state passes from one test to the next. Expected values must therefore be taken
// from these members and cannot be written as literals.
struct ValuesContentTest : ::testing::Test {
  SigningKeyPair issuer = SigningKeyPair::generate();
  SigningKeyPair holder = SigningKeyPair::generate();
  // Its public key serves as the document address in these tests, as the signer of operation() and
  // as the sender of the key package.
  SigningKeyPair owner = SigningKeyPair::generate();

  credential::VerifiableCredential verifiable_credential() {
    using namespace credential::testing;
    // The issuer's key pair matches the issuer address inside the credential. The time is a
    // constant, 500 before the one used for signing the presentation, so the two are in order
    // whatever the clock says.
    return issue(make_credential(ixom_of(issuer), ixom_of(holder), "EmailCredential"), issuer, 1750000000);
  }

  credential::VerifiablePresentation verifiable_presentation() {
    using namespace credential::testing;
    // The presentation names the holder and is signed with the holder's own key; the credential
    // inside it was already issued with the issuer's key. Two different key pairs are thus
    // involved in one presentation.
    credential::Presentation p;
    p.context = {std::string(credential::CREDENTIALS_CONTEXT_V2)};
    p.type = {"VerifiablePresentation"};
    p.holder = credential::did_address_text(ixom_of(holder));
    p.verifiable_credential.push_back(verifiable_credential());
    // The signing entry pairs the address with the key pair it belongs to, and that address is the
    // same one written into p.holder just above.
    auto signed_presentation = p.sign({credential::SigningKeyEntry{ixom_of(holder), holder}}, 1750000500);
    EXPECT_TRUE(signed_presentation.has_value());
    return *signed_presentation;
  }

  // An unsigned first operation of `owner`'s document.
  vumo::core::hashgraph::Operation operation(std::int64_t timestamp = 1750000000) {
    vumo::core::hashgraph::OperationBuilder builder;
    // The timestamp is the only input a caller can vary.
    // SigningRequestTravelsWithPayloadsFlagsAndExpiry passes 100 and 200 to get two operations of
    // the same document that can be told apart by their bytes.
    builder.timestamp = timestamp;
    builder.sequence = 0;
    builder.document_address(owner.public_key);
    // The same key is the document's address, the holder of its one embedded grant and its only
    // named signer. Naming a signer adds no signature;
    // SigningResponseIsSignedWhenSentAndReadBackSigned obtains that through sign_operations.
    builder.embedded_grants.push_back({vumo::core::hashgraph::kRoleInvocation, owner.public_key});
    builder.signers.push_back(owner.public_key);
    auto made = builder.finish();
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  // Must stay below owner: members are initialised in the order of their declaration, and this one
  // copies owner's public key. Placed above it, it would read a key pair that has not been
  // constructed yet.
  vumo_signing_public_key owner_address{owner.public_key};
};

// ---- the content handle ---------------------------------------------------------------------

TEST_F(ValuesContentTest, KindIdAndConversionOfAContent) {
  Owned<vumo_message_content_chat_builder, vumo_message_content_chat_builder_destroy> chat_builder(
      vumo_message_content_chat_builder_init());
  vumo_message_content_chat_builder_message(chat_builder.get(), "hi");
  auto chat = finished(vumo_message_content_chat_builder_finish, chat_builder.get());
  // Finishing does not use up the builder, so the same message can be finished twice. The two
  // contents then differ in their id, which is what the comparison below relies on.
  auto again = finished(vumo_message_content_chat_builder_finish, chat_builder.get());

  EXPECT_EQ(vumo_message_content_type_of(chat.get()), CONTENT_CHAT);
  ASSERT_NE(vumo_message_content_id(chat.get()), nullptr);
  EXPECT_EQ(chat->content.id().size(), 20u);
  EXPECT_NE(span_of(vumo_message_content_id(chat.get()), 20), span_of(vumo_message_content_id(again.get()), 20))
      << "each finish makes a new id";

  // The wrong kind leaves out as it was; the right one outlives its content.
  auto* sentinel = reinterpret_cast<vumo_message_content_receipt*>(0x1);
  // The address 0x1 is never dereferenced. It differs from NULL, so the check below notices a
  // failed conversion that writes anything to its out parameter, including a null pointer.
  auto* receipt = sentinel;
  EXPECT_EQ(vumo_message_content_as_receipt(chat.get(), &receipt), STATUS_MESSAGE_CONTENT_UNKNOWN);
  EXPECT_EQ(receipt, sentinel);
  vumo_message_content_chat* reader = nullptr;
  ASSERT_EQ(vumo_message_content_as_chat(chat.get(), &reader), STATUS_OK);
  // Released before the reader is used, so the text read below has to come from the reader's own
  // copy and not from memory of the content. The reader in turn needs its own destroy.
  chat.reset();
  EXPECT_STREQ(vumo_message_content_chat_message(reader), "hi");
  vumo_message_content_chat_destroy(reader);
}

TEST_F(ValuesContentTest, EveryKindReportsItsInterfaceTypeAndConvertsOnlyAsItself) {
  // One content of each of the fourteen kinds, in kind order, with the type each must report.
  const std::vector<std::pair<message::Content, vumo_message_content_type>> kinds = {
      {message::Chat{}, CONTENT_CHAT},
      {message::Receipt{}, CONTENT_RECEIPT},
      {message::CredentialContent{}, CONTENT_CREDENTIAL},
      {message::Introduction{}, CONTENT_INTRODUCTION},
      {message::DiscoveryRequest{}, CONTENT_DISCOVERY_REQUEST},
      {message::DiscoveryResponse{}, CONTENT_DISCOVERY_RESPONSE},
      {message::SigningRequest{}, CONTENT_SIGNING_REQUEST},
      {message::SigningResponse{}, CONTENT_SIGNING_RESPONSE},
      {message::AccountPairingRequest{}, CONTENT_ACCOUNT_PAIRING_REQUEST},
      {message::AccountPairingResponse{}, CONTENT_ACCOUNT_PAIRING_RESPONSE},
      {message::CredentialVerificationRequest{}, CONTENT_CREDENTIAL_VERIFICATION_REQUEST},
      {message::CredentialVerificationResponse{}, CONTENT_CREDENTIAL_VERIFICATION_RESPONSE},
      {message::CredentialPresentationRequest{}, CONTENT_CREDENTIAL_PRESENTATION_REQUEST},
      {message::CredentialPresentationResponse{}, CONTENT_CREDENTIAL_PRESENTATION_RESPONSE},
  };
  // Each converter, answering whether it accepted the content (the handle is freed here).
  const std::vector<vumo_status (*)(const vumo_message_content*)> converters = {
      [](const vumo_message_content* c) {
        // Starts as null and stays null when the conversion is refused, so the destroy below then
        // receives NULL, which it accepts. That lets each converter release its handle without
        // looking at the status first.
        vumo_message_content_chat* h = nullptr;
        auto s = vumo_message_content_as_chat(c, &h);
        vumo_message_content_chat_destroy(h);
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_receipt* h = nullptr;
        auto s = vumo_message_content_as_receipt(c, &h);
        vumo_message_content_receipt_destroy(h);
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_credential* h = nullptr;
        auto s = vumo_message_content_as_credential(c, &h);
        vumo_message_content_credential_destroy(h);
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_introduction* h = nullptr;
        auto s = vumo_message_content_as_introduction(c, &h);
        vumo_message_content_introduction_destroy(h);
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_discovery_request* h = nullptr;
        auto s = vumo_message_content_as_discovery_request(c, &h);
        vumo_message_content_discovery_request_destroy(h);
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_discovery_response* h = nullptr;
        auto s = vumo_message_content_as_discovery_response(c, &h);
        vumo_message_content_discovery_response_destroy(h);
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_signing_request* h = nullptr;
        auto s = vumo_message_content_as_signing_request(c, &h);
        vumo_message_content_signing_request_destroy(h);
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_signing_response* h = nullptr;
        auto s = vumo_message_content_as_signing_response(c, &h);
        vumo_message_content_signing_response_destroy(h);
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_account_pairing_request* h = nullptr;
        auto s = vumo_message_content_as_account_pairing_request(c, &h);
        vumo_message_content_account_pairing_request_destroy(h);
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_account_pairing_response* h = nullptr;
        auto s = vumo_message_content_as_account_pairing_response(c, &h);
        vumo_message_content_account_pairing_response_destroy(h);
        return s;
      },
      // The handles of the four kinds below are released by their own family's exports.
      [](const vumo_message_content* c) {
        vumo_message_content_credential_verification_request* h = nullptr;
        auto s = vumo_message_content_as_credential_verification_request(c, &h);
        // Deleting a null pointer does nothing in C++, so a refused conversion needs no branch
        // here either.
        delete h;
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_credential_verification_response* h = nullptr;
        auto s = vumo_message_content_as_credential_verification_response(c, &h);
        delete h;
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_credential_presentation_request* h = nullptr;
        auto s = vumo_message_content_as_credential_presentation_request(c, &h);
        delete h;
        return s;
      },
      [](const vumo_message_content* c) {
        vumo_message_content_credential_presentation_response* h = nullptr;
        auto s = vumo_message_content_as_credential_presentation_response(c, &h);
        delete h;
        return s;
      },
  };
  // The two lists are matched by position alone, so a new kind needs its entry at the same index
  // in both. Stopping on a mismatch keeps the loop below from judging pairs that do not belong
  // together.
  ASSERT_EQ(kinds.size(), converters.size());
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    // The contents are default constructed with no field set, so the result depends on the kind
    // alone: converting does not check that required parts are present. That check belongs to the
    // builders' finish.
    auto content = wrap(kinds[k].first);
    EXPECT_EQ(vumo_message_content_type_of(content.get()), kinds[k].second) << "kind " << k;
    // Tries all 14 converters on each of the 14 kinds, 196 calls in total, of which only the 14
    // with c == k may succeed. For the receipt, k is 1: converter 1 answers STATUS_OK and the
    // other thirteen answer STATUS_MESSAGE_CONTENT_UNKNOWN.
    for (std::size_t c = 0; c < converters.size(); ++c)
      EXPECT_EQ(converters[c](content.get()), c == k ? STATUS_OK : STATUS_MESSAGE_CONTENT_UNKNOWN)
          << "kind " << k << " converter " << c;
  }
}

TEST_F(ValuesContentTest, CredentialResponseHandlesCacheTheirErrorMessage) {
  message::CredentialVerificationResponse response;
  response.header.error_message = "no such credential";
  auto content = wrap(response);
  vumo_message_content_credential_verification_response* handle = nullptr;
  ASSERT_EQ(vumo_message_content_as_credential_verification_response(content.get(), &handle), STATUS_OK);
  // No reader has been called at this point, so the conversion itself must have filled the
  // handle's text. It is an optional, and the ASSERT guards the dereference below.
  ASSERT_TRUE(handle->error_message.has_value());
  EXPECT_EQ(*handle->error_message, "no such credential");
  delete handle;
}

// ---- chat, receipt, introduction, credential ---------------------------------------------

TEST_F(ValuesContentTest, ChatTravelsWithEveryField) {
  // The seeds 1 and 7 and the different mime types make the two attachments distinguishable, so
  // the ordered comparison further down would notice a swap. Both objects are kept until the end
  // because view_of reads the expected values from them.
  std::unique_ptr<vumo_object> first(uploaded_object("image/png", 1)), second(uploaded_object("text/plain", 7));
  auto* builder = vumo_message_content_chat_builder_init();
  // The message is set three times to show which one counts. The second replaces "first", and the
  // third is ignored without clearing what was there, so the second is the text read back.
  vumo_message_content_chat_builder_message(builder, "first");
  // The bytes c3 a9 are one two-byte UTF-8 character. A hex escape takes in every hex digit that
  // follows it, and it ends correctly here only because the next letter, l, is not one.
  vumo_message_content_chat_builder_message(builder, "h\xc3\xa9llo");
  vumo_message_content_chat_builder_message(builder, "bad \xff");  // not UTF-8: ignored
  const auto reference = id_of(9);
  vumo_message_content_chat_builder_reference(builder, reference.data());
  vumo_message_content_chat_builder_attach(builder, first.get());
  vumo_message_content_chat_builder_attach(builder, second.get());
  // The builder is destroyed right after this and the untravelled content already at the end of
  // this statement, so everything read below comes from the decoded copy alone.
  auto content = travelled(finished(vumo_message_content_chat_builder_finish, builder).get());
  vumo_message_content_chat_builder_destroy(builder);

  vumo_message_content_chat* chat = nullptr;
  ASSERT_EQ(vumo_message_content_as_chat(content.get(), &chat), STATUS_OK);
  EXPECT_STREQ(vumo_message_content_chat_message(chat), "h\xc3\xa9llo");
  // The pointer is not released by the caller, so its bytes are copied here, before the reader is
  // destroyed.
  EXPECT_EQ(span_of(vumo_message_content_chat_referencing(chat), 20), reference);
  EXPECT_EQ(objects_in(vumo_message_content_chat_attachments(chat)),
            (std::vector<ObjectView>{view_of(first.get()), view_of(second.get())}));
  vumo_message_content_chat_destroy(chat);
}

TEST_F(ValuesContentTest, ChatWithOnlyAMessageRefersToNothing) {
  auto* builder = vumo_message_content_chat_builder_init();
  // An empty message still counts as a message. Finish accepts it and it reads back as "", while a
  // chat on which no message was ever set is refused with STATUS_MESSAGE_CONTENT_MISSING.
  vumo_message_content_chat_builder_message(builder, "");
  auto content = travelled(finished(vumo_message_content_chat_builder_finish, builder).get());
  vumo_message_content_chat_builder_destroy(builder);
  vumo_message_content_chat* chat = nullptr;
  ASSERT_EQ(vumo_message_content_as_chat(content.get(), &chat), STATUS_OK);
  EXPECT_STREQ(vumo_message_content_chat_message(chat), "");
  // A missing reference reads as NULL, not as a pointer to zero bytes, so callers can tell it from
  // a real id.
  EXPECT_EQ(vumo_message_content_chat_referencing(chat), nullptr);
  EXPECT_TRUE(objects_in(vumo_message_content_chat_attachments(chat)).empty());
  vumo_message_content_chat_destroy(chat);
}

TEST_F(ValuesContentTest, ReceiptKeepsBothListsInOrder) {
  auto* builder = vumo_message_content_receipt_builder_init();
  // Finished before any id is added: a receipt with two empty lists is valid. The builder is then
  // filled and finished again, and the last part of the test shows that the later ids did not
  // reach this earlier content.
  auto empty = finished(vumo_message_content_receipt_builder_finish, builder);
  const auto a = id_of(1), b = id_of(2), c = id_of(3);
  vumo_message_content_receipt_builder_delivered(builder, a.data());
  vumo_message_content_receipt_builder_delivered(builder, b.data());
  vumo_message_content_receipt_builder_read(builder, c.data());
  auto content = travelled(finished(vumo_message_content_receipt_builder_finish, builder).get());
  vumo_message_content_receipt_builder_destroy(builder);

  // Takes ownership of the collection and deletes it after copying the ids. It does not allow for
  // NULL, so an empty list has to come back as an empty collection for the checks at the end of
  // the test to work.
  const auto ids = [](vumo_collection_message_id* collection) {
    std::vector<Bytes> out;
    for (const auto& id : collection->elements) out.push_back(*id);
    delete collection;
    return out;
  };
  vumo_message_content_receipt* receipt = nullptr;
  ASSERT_EQ(vumo_message_content_as_receipt(content.get(), &receipt), STATUS_OK);
  // Two delivered ids against one read id make the lists differ in length as well as in content,
  // so mixing them up or reversing their order would be noticed.
  EXPECT_EQ(ids(vumo_message_content_receipt_delivered(receipt)), (std::vector<Bytes>{a, b}));
  EXPECT_EQ(ids(vumo_message_content_receipt_read(receipt)), (std::vector<Bytes>{c}));
  vumo_message_content_receipt_destroy(receipt);

  // The variable is reused after its handle was destroyed. That is fine because the conversion
  // overwrites it and does not read the old pointer.
  ASSERT_EQ(vumo_message_content_as_receipt(empty.get(), &receipt), STATUS_OK);
  EXPECT_TRUE(ids(vumo_message_content_receipt_delivered(receipt)).empty());
  EXPECT_TRUE(ids(vumo_message_content_receipt_read(receipt)).empty());
  vumo_message_content_receipt_destroy(receipt);
}

TEST_F(ValuesContentTest, IntroductionTravelsWithEveryField) {
  const auto presentation = verifiable_presentation();
  vumo_verifiable_presentation vp{presentation};
  std::unique_ptr<vumo_object> asset(uploaded_object("image/jpeg", 4));
  // The first byte is the token's version and the second its type, as the refused cases in
  // IntroductionTokensOfAnUnsupportedVersionOrTypeFail show. The other 58 bytes stay zero.
  Bytes token_bytes(60, 0);
  token_bytes[0] = 1;
  token_bytes[1] = 3;
  vumo_token token{*vumo::core::token::Token::decode(token_bytes)};

  auto* builder = vumo_message_content_introduction_builder_init();
  vumo_message_content_introduction_builder_document_address(builder, &owner_address);
  vumo_message_content_introduction_builder_presentation(builder, &vp);
  vumo_message_content_introduction_builder_asset(builder, asset.get());
  vumo_message_content_introduction_builder_token(builder, &token);
  auto content = travelled(finished(vumo_message_content_introduction_builder_finish, builder).get());
  vumo_message_content_introduction_builder_destroy(builder);

  vumo_message_content_introduction* introduction = nullptr;
  ASSERT_EQ(vumo_message_content_as_introduction(content.get(), &introduction), STATUS_OK);
  std::unique_ptr<vumo_signing_public_key> address(vumo_message_content_introduction_document_address(introduction));
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->bytes, owner.public_key);
  std::unique_ptr<vumo_collection_verifiable_presentation> presentations(
      vumo_message_content_introduction_presentations(introduction));
  ASSERT_NE(presentations, nullptr);
  ASSERT_EQ(presentations->size(), 1u);
  // Comparing the hashes covers the whole presentation in one check, without listing its fields.
  EXPECT_EQ(*presentations->at(0)->hash(), *presentation.hash());
  EXPECT_EQ(objects_in(vumo_message_content_introduction_assets(introduction)),
            (std::vector<ObjectView>{view_of(asset.get())}));
  vumo_collection_token* tokens = nullptr;
  // Unlike the presentations, which come back as NULL when they cannot be read, the tokens arrive
  // through an out parameter beside a status. The caller can thus tell a bad version from a bad
  // type.
  ASSERT_EQ(vumo_message_content_introduction_tokens(introduction, &tokens), STATUS_OK);
  ASSERT_EQ(tokens->size(), 1u);
  // Encoding the token again must give all 60 bytes it was decoded from, so the part after version
  // and type has to survive the journey too.
  EXPECT_EQ(tokens->at(0)->encode(), token_bytes);
  delete tokens;
  vumo_message_content_introduction_destroy(introduction);
}

TEST_F(ValuesContentTest, CredentialContentTravelsWithEveryField) {
  const auto presentation = verifiable_presentation();
  const auto issued = verifiable_credential();
  vumo_verifiable_presentation vp{presentation};
  vumo_verifiable_credential vc{issued};
  std::unique_ptr<vumo_object> asset(uploaded_object("application/pdf", 5));

  auto* builder = vumo_message_content_credential_builder_init();
  vumo_message_content_credential_builder_verifiable_presentation(builder, &vp);
  vumo_message_content_credential_builder_verifiable_credential(builder, &vc);
  // The same credential is added twice on purpose. The list keeps duplicates, so two entries are
  // expected below, and the one at index 1 is compared with the original.
  vumo_message_content_credential_builder_verifiable_credential(builder, &vc);
  vumo_message_content_credential_builder_asset(builder, asset.get());
  auto content = travelled(finished(vumo_message_content_credential_builder_finish, builder).get());
  vumo_message_content_credential_builder_destroy(builder);

  vumo_message_content_credential* reader = nullptr;
  ASSERT_EQ(vumo_message_content_as_credential(content.get(), &reader), STATUS_OK);
  std::unique_ptr<vumo_collection_verifiable_presentation> presentations(
      vumo_message_content_credential_verifiable_presentations(reader));
  ASSERT_NE(presentations, nullptr);
  ASSERT_EQ(presentations->size(), 1u);
  EXPECT_EQ(*presentations->at(0)->hash(), *presentation.hash());
  std::unique_ptr<vumo_collection_verifiable_credential> credentials(
      vumo_message_content_credential_verifiable_credentials(reader));
  ASSERT_NE(credentials, nullptr);
  ASSERT_EQ(credentials->size(), 2u);
  // The canonical form is compared because it does not depend on how the JSON text happened to be
  // laid out when it travelled.
  EXPECT_EQ(*credentials->at(1)->canonical_json(), *issued.canonical_json());
  EXPECT_EQ(objects_in(vumo_message_content_credential_assets(reader)), (std::vector<ObjectView>{view_of(asset.get())}));
  vumo_message_content_credential_destroy(reader);
}

TEST_F(ValuesContentTest, ReceivedTextsThatDoNotParseReadAsNull) {
  const auto good = *verifiable_credential().to_json();
  message::CredentialContent received;
  received.header.id = id_of(1);
  // One unreadable text among sound ones makes the whole list read as NULL, not as a shorter list
  // of two. A caller therefore cannot mistake a partly read list for a complete one.
  received.credentials = {good, "not json", good};
  // The presentations and assets are sound, and they must still be readable: a bad credential text
  // spoils only its own list and not the rest of the content.
  received.presentations = {*verifiable_presentation().to_json()};
  received.assets = {message::Object{Bytes(32, 1), Bytes(44, 2), "image/png"}};
  auto content = wrap(received);
  vumo_message_content_credential* reader = nullptr;
  ASSERT_EQ(vumo_message_content_as_credential(content.get(), &reader), STATUS_OK);
  EXPECT_EQ(vumo_message_content_credential_verifiable_credentials(reader), nullptr);
  std::unique_ptr<vumo_collection_verifiable_presentation> presentations(
      vumo_message_content_credential_verifiable_presentations(reader));
  ASSERT_NE(presentations, nullptr);
  EXPECT_EQ(presentations->size(), 1u);
  EXPECT_EQ(objects_in(vumo_message_content_credential_assets(reader)).size(), 1u);
  vumo_message_content_credential_destroy(reader);

  message::Introduction introduction;
  // One byte short of the 33 that the length tests in this file accept. The conversion still
  // succeeds, and only the reader of this field answers NULL.
  introduction.document_address = Bytes(32, 1);
  // Valid JSON, but an array and not a presentation, so parsing as JSON is not enough for a text
  // to be accepted.
  introduction.presentations = {"[]"};
  auto intro_content = wrap(introduction);
  vumo_message_content_introduction* intro = nullptr;
  ASSERT_EQ(vumo_message_content_as_introduction(intro_content.get(), &intro), STATUS_OK);
  EXPECT_EQ(vumo_message_content_introduction_document_address(intro), nullptr) << "32 bytes are no address";
  EXPECT_EQ(vumo_message_content_introduction_presentations(intro), nullptr);
  vumo_message_content_introduction_destroy(intro);
}

TEST_F(ValuesContentTest, IntroductionTokensOfAnUnsupportedVersionOrTypeFail) {
  struct Case {
    Bytes token;
    vumo_status status;
  };
  // The version is judged before the type. {2, 1} fails on its version although {1, 1} is used as
  // the sound token below, while {1} passes the version and fails because no type byte follows. An
  // empty token has no version byte and so counts as a bad version.
  const std::vector<Case> cases = {
      {{}, STATUS_TOKEN_VERSION_INVALID},
      {{2, 1}, STATUS_TOKEN_VERSION_INVALID},
      {{1}, STATUS_TOKEN_TYPE_INVALID},
      {{1, 0}, STATUS_TOKEN_TYPE_INVALID},
      {{1, 7}, STATUS_TOKEN_TYPE_INVALID},
  };
  for (const auto& c : cases) {
    message::Introduction introduction;
    introduction.tokens = {Bytes{1, 1}, c.token};  // the first is sound: nothing may be written
    auto content = wrap(introduction);
    vumo_message_content_introduction* reader = nullptr;
    ASSERT_EQ(vumo_message_content_as_introduction(content.get(), &reader), STATUS_OK);
    auto* sentinel = reinterpret_cast<vumo_collection_token*>(0x1);
    // Holds a marker address that is never dereferenced, so that the check after the call can tell
    // an untouched out from one set to NULL.
    auto* tokens = sentinel;
    EXPECT_EQ(vumo_message_content_introduction_tokens(reader, &tokens), c.status);
    EXPECT_EQ(tokens, sentinel);
    vumo_message_content_introduction_destroy(reader);
  }
}

// ---- discovery and account pairing --------------------------------------------------------

TEST_F(ValuesContentTest, DiscoveryRequestCarriesTheKeyPackageButNotItsDelivery) {
  // Every field gets a value that differs from its default, including recipient, push, sequence
  // and timestamp. When those four read back as absent or zero, it is because the content left
  // them out and not because they were never set.
  vumo_key_package package{};
  package.key_package.sender = owner.public_key;
  package.key_package.recipient = Bytes(33, 2);
  package.key_package.package = Bytes{1, 2, 3, 4};
  package.key_package.send = Bytes{5, 6};
  package.key_package.push = Bytes{7};
  package.key_package.sequence = 5;
  package.key_package.timestamp = 1750000000;

  auto* builder = vumo_message_content_discovery_request_builder_init();
  vumo_message_content* out = nullptr;
  // The key package is required, and a refused finish does not spoil the builder: it is given the
  // package next and then finished successfully.
  EXPECT_EQ(vumo_message_content_discovery_request_builder_finish(builder, &out), STATUS_MESSAGE_CONTENT_MISSING);
  vumo_message_content_discovery_request_builder_key_package(builder, &package);
  // Finished before an expiry is set, to show that none is made up: it reads back as 0. The
  // signing request behaves differently and presets one.
  auto unexpiring = travelled(finished(vumo_message_content_discovery_request_builder_finish, builder).get());
  vumo_message_content_discovery_request_builder_expires(builder, 1760000000);
  auto content = travelled(finished(vumo_message_content_discovery_request_builder_finish, builder).get());
  vumo_message_content_discovery_request_builder_destroy(builder);

  vumo_message_content_discovery_request* request = nullptr;
  ASSERT_EQ(vumo_message_content_as_discovery_request(unexpiring.get(), &request), STATUS_OK);
  EXPECT_EQ(vumo_message_content_discovery_request_expires(request), 0);
  vumo_message_content_discovery_request_destroy(request);

  ASSERT_EQ(vumo_message_content_as_discovery_request(content.get(), &request), STATUS_OK);
  EXPECT_EQ(vumo_message_content_discovery_request_expires(request), 1760000000);
  // No builder call sets this address. It comes from the sender of the key package, which is why
  // it must equal the owner's key.
  std::unique_ptr<vumo_signing_public_key> from(vumo_message_content_discovery_request_from_address(request));
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->bytes, owner.public_key);
  // The package is put together again from what travelled: sender, package and send. Recipient and
  // push come back without a value, and sequence and timestamp as 0 instead of 5 and 1750000000.
  std::unique_ptr<vumo_key_package> read(vumo_message_content_discovery_request_key_package(request));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->key_package.sender, owner.public_key);
  EXPECT_EQ(read->key_package.package, package.key_package.package);
  EXPECT_EQ(read->key_package.send, package.key_package.send);
  EXPECT_FALSE(read->key_package.recipient.has_value());
  EXPECT_FALSE(read->key_package.push.has_value());
  EXPECT_EQ(read->key_package.sequence, 0u);
  EXPECT_EQ(read->key_package.timestamp, 0);
  vumo_message_content_discovery_request_destroy(request);
}

// Shows that the sender address has a minimum length and not an exact one. With 32 bytes both the
// address and the key package read as NULL; 33 and 40 bytes both give handles, and the 40 bytes
// are kept in full instead of being cut. The document address of a pairing response is stricter,
// since one extra byte there already makes the operation unreadable.
TEST_F(ValuesContentTest, DiscoveryRequestSenderAddressLengths) {
  for (std::size_t length : {32u, 33u, 40u}) {
    message::DiscoveryRequest received;
    received.from_address = Bytes(length, 1);
    auto content = wrap(received);
    vumo_message_content_discovery_request* request = nullptr;
    ASSERT_EQ(vumo_message_content_as_discovery_request(content.get(), &request), STATUS_OK);
    std::unique_ptr<vumo_signing_public_key> from(vumo_message_content_discovery_request_from_address(request));
    std::unique_ptr<vumo_key_package> package(vumo_message_content_discovery_request_key_package(request));
    if (length < 33) {
      EXPECT_EQ(from, nullptr);
      EXPECT_EQ(package, nullptr);
    } else {
      ASSERT_NE(from, nullptr);
      EXPECT_EQ(from->bytes.size(), length);
      ASSERT_NE(package, nullptr);
      EXPECT_EQ(package->key_package.sender.size(), length);
    }
    vumo_message_content_discovery_request_destroy(request);
  }
}

TEST_F(ValuesContentTest, DiscoveryResponseTravelsWithItsHeader) {
  const auto request_id = id_of(0x42);
  auto* builder = vumo_message_content_discovery_response_builder_init();
  vumo_message_content_discovery_response_builder_response_to(builder, request_id.data());
  vumo_message_content_discovery_response_builder_status(builder, RESPONSE_STATUS_ACCEPTED);
  // Only response_to and status are needed to finish. Without an error text the reader gives ""
  // and not NULL, so NULL stays reserved for texts that cannot be handed out, such as those
  // holding a NUL byte.
  auto without_text = travelled(finished(vumo_message_content_discovery_response_builder_finish, builder).get());
  vumo_message_content_discovery_response_builder_error_message(builder, "try later");
  auto content = travelled(finished(vumo_message_content_discovery_response_builder_finish, builder).get());
  vumo_message_content_discovery_response_builder_destroy(builder);

  vumo_message_content_discovery_response* response = nullptr;
  ASSERT_EQ(vumo_message_content_as_discovery_response(content.get(), &response), STATUS_OK);
  EXPECT_EQ(span_of(vumo_message_content_discovery_response_response_to(response), 20), request_id);
  EXPECT_EQ(vumo_message_content_discovery_response_status(response), RESPONSE_STATUS_ACCEPTED);
  EXPECT_STREQ(vumo_message_content_discovery_response_error_message(response), "try later");
  vumo_message_content_discovery_response_destroy(response);

  ASSERT_EQ(vumo_message_content_as_discovery_response(without_text.get(), &response), STATUS_OK);
  EXPECT_STREQ(vumo_message_content_discovery_response_error_message(response), "");
  vumo_message_content_discovery_response_destroy(response);
}

TEST_F(ValuesContentTest, AccountPairingRequestAddsRoles) {
  auto* builder = vumo_message_content_account_pairing_request_builder_init();
  vumo_message_content* out = nullptr;
  // The address is the part reported as missing here, with a status of its own that differs from
  // the one for a missing document address. The builder remains usable afterwards.
  EXPECT_EQ(vumo_message_content_account_pairing_request_builder_finish(builder, &out), STATUS_MESSAGE_ADDRESS_MISSING);
  vumo_message_content_account_pairing_request_builder_address(builder, &owner_address);
  vumo_message_content_account_pairing_request_builder_roles(builder, KEY_ROLE_INVOCATION);
  vumo_message_content_account_pairing_request_builder_roles(builder, KEY_ROLE_MESSAGING);
  vumo_message_content_account_pairing_request_builder_expires(builder, 1760000000);
  auto content = travelled(finished(vumo_message_content_account_pairing_request_builder_finish, builder).get());
  vumo_message_content_account_pairing_request_builder_destroy(builder);

  vumo_message_content_account_pairing_request* request = nullptr;
  ASSERT_EQ(vumo_message_content_as_account_pairing_request(content.get(), &request), STATUS_OK);
  // The two roles calls are combined into one mask, and the second does not replace the first: 80
  // is 64 + 16.
  EXPECT_EQ(vumo_message_content_account_pairing_request_roles(request), 80u);
  EXPECT_EQ(vumo_message_content_account_pairing_request_expires(request), 1760000000);
  std::unique_ptr<vumo_signing_public_key> address(vumo_message_content_account_pairing_request_address(request));
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->bytes, owner.public_key);
  vumo_message_content_account_pairing_request_destroy(request);
}

TEST_F(ValuesContentTest, AccountPairingResponseTravelsWithEveryField) {
  const auto request_id = id_of(0x17);
  const auto made = operation();
  vumo_identity_operation op{made};
  const auto presentation = verifiable_presentation();
  vumo_verifiable_presentation vp{presentation};
  std::unique_ptr<vumo_object> asset(uploaded_object("image/png", 8));

  auto* builder = vumo_message_content_account_pairing_response_builder_init();
  vumo_message_content_account_pairing_response_builder_response_to(builder, request_id.data());
  vumo_message_content_account_pairing_response_builder_status(builder, RESPONSE_STATUS_CREATED);
  vumo_message_content_account_pairing_response_builder_error_message(builder, "paired");
  vumo_message_content_account_pairing_response_builder_document_address(builder, &owner_address);
  // Required besides the document address: FinishChecksRequiredPartsInOrderAndLeavesOutAlone shows
  // a pairing response being refused when either is absent.
  vumo_message_content_account_pairing_response_builder_operation(builder, &op);
  vumo_message_content_account_pairing_response_builder_presentation(builder, &vp);
  vumo_message_content_account_pairing_response_builder_asset(builder, asset.get());
  auto content = travelled(finished(vumo_message_content_account_pairing_response_builder_finish, builder).get());
  vumo_message_content_account_pairing_response_builder_destroy(builder);

  vumo_message_content_account_pairing_response* response = nullptr;
  ASSERT_EQ(vumo_message_content_as_account_pairing_response(content.get(), &response), STATUS_OK);
  EXPECT_EQ(span_of(vumo_message_content_account_pairing_response_response_to(response), 20), request_id);
  EXPECT_EQ(vumo_message_content_account_pairing_response_status(response), RESPONSE_STATUS_CREATED);
  EXPECT_STREQ(vumo_message_content_account_pairing_response_error_message(response), "paired");
  std::unique_ptr<vumo_signing_public_key> address(vumo_message_content_account_pairing_response_document_address(response));
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->bytes, owner.public_key);
  std::unique_ptr<vumo_identity_operation> read(vumo_message_content_account_pairing_response_operation(response));
  ASSERT_NE(read, nullptr);
  // The operation is compared by its own bytes and by its signing buffer, so it must come out of
  // the journey both unchanged and still signable over the same data.
  EXPECT_EQ(read->operation.operation_bytes, made.operation_bytes);
  EXPECT_EQ(read->operation.signing_buffer, made.signing_buffer);
  std::unique_ptr<vumo_collection_verifiable_presentation> presentations(
      vumo_message_content_account_pairing_response_presentations(response));
  ASSERT_NE(presentations, nullptr);
  ASSERT_EQ(presentations->size(), 1u);
  EXPECT_EQ(*presentations->at(0)->hash(), *presentation.hash());
  EXPECT_EQ(objects_in(vumo_message_content_account_pairing_response_assets(response)),
            (std::vector<ObjectView>{view_of(asset.get())}));
  vumo_message_content_account_pairing_response_destroy(response);

  // An operation that is missing, or a document address of another length, reads as NULL.
  message::AccountPairingResponse received = *content->content.get_if<message::AccountPairingResponse>();
  // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
  // would have two different types, and the braced list could not be deduced to a single element
  // type.
  for (auto damage : {+[](message::AccountPairingResponse& r) { r.operation.clear(); },
                      +[](message::AccountPairingResponse& r) { r.document_address.push_back(0); }}) {
    // Each round damages a fresh copy, so the second case still has its operation and tests the
    // 34-byte address alone.
    auto copy = received;
    damage(copy);
    auto damaged = wrap(copy);
    ASSERT_EQ(vumo_message_content_as_account_pairing_response(damaged.get(), &response), STATUS_OK);
    // In the second round the operation itself is intact and still reads as NULL, because it is
    // only handed out together with a document address of the right length.
    EXPECT_EQ(vumo_message_content_account_pairing_response_operation(response), nullptr);
    vumo_message_content_account_pairing_response_destroy(response);
  }
}

// ---- signing ------------------------------------------------------------------------------

TEST_F(ValuesContentTest, SigningPayloadsCopyAddressAndOperation) {
  const auto made = operation();
  vumo_identity_operation op{made};
  auto* payload = vumo_message_content_signing_payload_identity_document_operation_init(&owner_address, &op);
  EXPECT_EQ(vumo_message_content_signing_payload_type_of(payload), SIGNING_PAYLOAD_IDENTITY_DOCUMENT_OPERATION);
  vumo_message_content_signing_payload_identity_document_operation* inner = nullptr;
  ASSERT_EQ(vumo_message_content_signing_payload_as_identity_document_operation(payload, &inner), STATUS_OK);
  // Each handle is released as soon as the next has been taken from it: the payload before its
  // inner part is read, and the inner part before the address and operation are compared. This
  // works only if every step hands out a copy.
  vumo_message_content_signing_payload_destroy(payload);
  std::unique_ptr<vumo_signing_public_key> address(
      vumo_message_content_signing_payload_identity_document_operation_document_address(inner));
  std::unique_ptr<vumo_identity_operation> read(vumo_message_content_signing_payload_identity_document_operation_operation(inner));
  vumo_message_content_signing_payload_identity_document_operation_destroy(inner);
  EXPECT_EQ(address->bytes, owner.public_key);
  // Nothing was encoded on the way here, so the whole operation can be compared at once, not just
  // its bytes.
  EXPECT_EQ(read->operation, made);
}

TEST_F(ValuesContentTest, SigningRequestTravelsWithPayloadsFlagsAndExpiry) {
  // The two timestamps give the operations different bytes, so the payload read back at index 1
  // can be identified as the second one.
  const auto first = operation(100), second = operation(200);
  vumo_identity_operation op1{first}, op2{second};
  auto* p1 = vumo_message_content_signing_payload_identity_document_operation_init(&owner_address, &op1);
  auto* p2 = vumo_message_content_signing_payload_identity_document_operation_init(&owner_address, &op2);

  auto* builder = vumo_message_content_signing_request_builder_init();
  // Finished while the builder is still empty, to capture its presets. Unlike a signing response,
  // a signing request without any payload is accepted.
  auto preset = finished(vumo_message_content_signing_request_builder_finish, builder);
  vumo_message_content_signing_request_builder_payload(builder, p1);
  vumo_message_content_signing_request_builder_payload(builder, p2);
  vumo_message_content_signing_request_builder_requires_liveness(builder);
  // Called a second time to show that it sets the flag and neither toggles nor counts: flags is
  // expected to be exactly 1 below.
  vumo_message_content_signing_request_builder_requires_liveness(builder);
  vumo_message_content_signing_request_builder_expires(builder, 1760000000);
  auto content = travelled(finished(vumo_message_content_signing_request_builder_finish, builder).get());
  vumo_message_content_signing_request_builder_destroy(builder);
  vumo_message_content_signing_payload_destroy(p1);
  vumo_message_content_signing_payload_destroy(p2);

  vumo_message_content_signing_request* request = nullptr;
  ASSERT_EQ(vumo_message_content_as_signing_request(preset.get(), &request), STATUS_OK);
  // Refers into the request handle and must not be used after that handle is destroyed at the end
  // of this block.
  const auto& header = request->request.header;
  // Without an explicit expiry the request expires 3600 after it was issued, give or take 1. If
  // issued were 1750000000, the values 1750003599 to 1750003601 would pass.
  EXPECT_NEAR(static_cast<double>(vumo_message_content_signing_request_expires(request)),
              static_cast<double>(header.issued + 3600), 1.0);
  EXPECT_FALSE(vumo_message_content_signing_request_requires_liveness(request));
  vumo_collection_message_content_signing_payload* payloads = nullptr;
  ASSERT_EQ(vumo_message_content_signing_request_payloads(request, &payloads), STATUS_OK);
  EXPECT_EQ(vumo_collection_message_content_signing_payload_len(payloads), 0u);
  vumo_collection_message_content_signing_payload_destroy(payloads);
  vumo_message_content_signing_request_destroy(request);

  ASSERT_EQ(vumo_message_content_as_signing_request(content.get(), &request), STATUS_OK);
  EXPECT_EQ(request->request.flags, 1u);
  EXPECT_TRUE(vumo_message_content_signing_request_requires_liveness(request));
  EXPECT_EQ(vumo_message_content_signing_request_expires(request), 1760000000);
  ASSERT_EQ(vumo_message_content_signing_request_payloads(request, &payloads), STATUS_OK);
  ASSERT_EQ(vumo_collection_message_content_signing_payload_len(payloads), 2u);
  // The two payloads have the indexes 0 and 1, so 2 is the first one past the end. It gives NULL,
  // which lets a caller walk the collection until nothing comes back.
  EXPECT_EQ(vumo_collection_message_content_signing_payload_at(payloads, 2), nullptr);
  // The element is a handle of its own that the caller must release, separately from the
  // collection.
  std::unique_ptr<vumo_message_content_signing_payload> read(vumo_collection_message_content_signing_payload_at(payloads, 1));
  EXPECT_EQ(read->payload.document_address, owner.public_key);
  EXPECT_EQ(read->payload.operation.operation_bytes, second.operation_bytes);
  vumo_collection_message_content_signing_payload_destroy(payloads);
  vumo_message_content_signing_request_destroy(request);
}

TEST_F(ValuesContentTest, SigningResponseIsSignedWhenSentAndReadBackSigned) {
  const auto request_id = id_of(0x33);
  const auto made = operation();
  vumo_identity_operation op{made};
  auto* payload = vumo_message_content_signing_payload_identity_document_operation_init(&owner_address, &op);
  vumo_collection_signing_public_key signers;
  // Names who has to sign the payload by public key only; no private key enters the builder. The
  // key pair itself is looked up later, when sign_operations runs.
  signers.push(owner.public_key);
  const auto presentation = verifiable_presentation();
  vumo_verifiable_presentation vp{presentation};
  std::unique_ptr<vumo_object> asset(uploaded_object("image/png", 3));

  auto* builder = vumo_message_content_signing_response_builder_init();
  vumo_message_content_signing_response_builder_response_to(builder, request_id.data());
  vumo_message_content_signing_response_builder_status(builder, RESPONSE_STATUS_OK);
  vumo_message_content_signing_response_builder_error_message(builder, "signed");
  vumo_message_content_signing_response_builder_payload(builder, payload, &signers);
  vumo_message_content_signing_response_builder_presentation(builder, &vp);
  vumo_message_content_signing_response_builder_asset(builder, asset.get());
  auto content = finished(vumo_message_content_signing_response_builder_finish, builder);
  vumo_message_content_signing_response_builder_destroy(builder);
  vumo_message_content_signing_payload_destroy(payload);
  EXPECT_EQ(vumo_message_content_type_of(content.get()), CONTENT_SIGNING_RESPONSE);

  // Not sent yet: nothing signed travels.
  vumo_message_content_signing_response* response = nullptr;
  ASSERT_EQ(vumo_message_content_as_signing_response(content.get(), &response), STATUS_OK);
  vumo_collection_message_content_signing_payload* payloads = nullptr;
  // Before signing, the call succeeds with an empty list and does not report an error. The payload
  // given to the builder becomes visible to this reader only after sign_operations.
  ASSERT_EQ(vumo_message_content_signing_response_payloads(response, &payloads), STATUS_OK);
  EXPECT_EQ(vumo_collection_message_content_signing_payload_len(payloads), 0u);
  vumo_collection_message_content_signing_payload_destroy(payloads);
  vumo_message_content_signing_response_destroy(response);

  // Sending signs with the stored key of each named signer.
  auto& outgoing = *content->content.get_if<message::SigningResponse>();
  // The callback is asked for the key pair of an address and answers nullptr for one it does not
  // hold. The view is copied into Bytes so that it can be compared with the owner's key, and the
  // returned pointer is borrowed from the fixture, which outlives the call.
  ASSERT_TRUE(message::sign_operations(outgoing, [this](message::ByteView address) -> const SigningKeyPair* {
    return Bytes(address.begin(), address.end()) == owner.public_key ? &owner : nullptr;
  }));
  // Has to come after the signing. outgoing refers into this same content, so the signatures added
  // through it are part of what is encoded here.
  auto received = travelled(content.get());

  ASSERT_EQ(vumo_message_content_as_signing_response(received.get(), &response), STATUS_OK);
  EXPECT_EQ(span_of(vumo_message_content_signing_response_response_to(response), 20), request_id);
  EXPECT_EQ(vumo_message_content_signing_response_status(response), RESPONSE_STATUS_OK);
  EXPECT_STREQ(vumo_message_content_signing_response_error_message(response), "signed");
  ASSERT_EQ(vumo_message_content_signing_response_payloads(response, &payloads), STATUS_OK);
  ASSERT_EQ(vumo_collection_message_content_signing_payload_len(payloads), 1u);
  std::unique_ptr<vumo_message_content_signing_payload> read(vumo_collection_message_content_signing_payload_at(payloads, 0));
  // One signer was named, so exactly one signature must arrive. The check stops the test before
  // signatures[0] is read from an empty list.
  ASSERT_EQ(read->payload.operation.signatures.size(), 1u);
  EXPECT_EQ(read->payload.operation.signatures[0].signer, owner.public_key);
  // Signing adds a signature beside the operation and leaves the operation's own bytes as they
  // were built.
  EXPECT_EQ(read->payload.operation.operation_bytes, made.operation_bytes);
  vumo_collection_message_content_signing_payload_destroy(payloads);
  std::unique_ptr<vumo_collection_verifiable_presentation> presentations(
      vumo_message_content_signing_response_presentations(response));
  ASSERT_NE(presentations, nullptr);
  EXPECT_EQ(*presentations->at(0)->hash(), *presentation.hash());
  EXPECT_EQ(objects_in(vumo_message_content_signing_response_assets(response)),
            (std::vector<ObjectView>{view_of(asset.get())}));
  vumo_message_content_signing_response_destroy(response);
}

TEST_F(ValuesContentTest, ReceivedSigningPayloadsThatCannotBeReadFailTheCall) {
  const auto encoded = operation().encode();
  // Holds one status for requests and one for responses, because the same bad payload is put into
  // both kinds and they do not always report it alike.
  struct Case {
    const char* name;
    message::SigningPayload payload;
    vumo_status request_status;
    vumo_status response_status;
  };
  // The kinds differ only for the empty entry: a request reports an invalid payload and a response
  // missing content. The lengths 32 and 34 lie on either side of the accepted 33, so neither a
  // shorter nor a longer address gets through.
  const std::vector<Case> cases = {
      {"empty entry", message::SigningPayload{}, STATUS_MESSAGE_PAYLOAD_INVALID, STATUS_MESSAGE_CONTENT_MISSING},
      {"32-byte address", {message::SigningIdentityDocumentOperation{Bytes(32, 0), encoded}},
       STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH, STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH},
      {"34-byte address", {message::SigningIdentityDocumentOperation{Bytes(34, 0), encoded}},
       STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH, STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH},
  };
  const message::SigningPayload sound{message::SigningIdentityDocumentOperation{owner.public_key, encoded}};
  for (const auto& c : cases) {
    message::SigningRequest request;
    // The sound payload stands first, so the failure comes after one entry could already be read.
    // The call must still fail as a whole and must not return the one good payload.
    request.payloads = {sound, c.payload};
    message::SigningResponse response;
    response.payloads = {sound, c.payload};
    auto request_content = wrap(request);
    auto response_content = wrap(response);
    vumo_message_content_signing_request* request_reader = nullptr;
    vumo_message_content_signing_response* response_reader = nullptr;
    ASSERT_EQ(vumo_message_content_as_signing_request(request_content.get(), &request_reader), STATUS_OK);
    ASSERT_EQ(vumo_message_content_as_signing_response(response_content.get(), &response_reader), STATUS_OK);
    auto* sentinel = reinterpret_cast<vumo_collection_message_content_signing_payload*>(0x1);
    auto* out = sentinel;
    EXPECT_EQ(vumo_message_content_signing_request_payloads(request_reader, &out), c.request_status) << c.name;
    EXPECT_EQ(vumo_message_content_signing_response_payloads(response_reader, &out), c.response_status) << c.name;
    // Checked once after both calls, since they share out: neither the request nor the response
    // reader may have written to it.
    EXPECT_EQ(out, sentinel);
    vumo_message_content_signing_request_destroy(request_reader);
    vumo_message_content_signing_response_destroy(response_reader);
  }
}

// ---- builder checks, in their order ------------------------------------------------------

TEST_F(ValuesContentTest, FinishChecksRequiredPartsInOrderAndLeavesOutAlone) {
  const auto id = id_of(1);
  vumo_identity_operation op{operation()};
  std::unique_ptr<vumo_object> local(new vumo_object{});  // made here, never uploaded: no id
  std::unique_ptr<vumo_object> keyless(uploaded_object("image/png", 1));
  // Keeps its id and loses only its key, so finish gets past the id check and has to report the
  // missing key.
  keyless->object.key.reset();

  struct Case {
    const char* name;
    // A std::function and not a function pointer, because these lambdas capture the test's objects
    // and each has a type of its own.
    std::function<vumo_status(vumo_message_content**)> finish;
    vumo_status expected;
  };
  // Each case builds its builder, finishes it once and releases it.
  auto pairing = [&](auto setup) {
    // setup is captured by value because it is a parameter that is gone once the outer lambda has
    // returned, while the case runs later. The other captures are references to locals of the
    // test, which live until the loop below is done.
    return [&, setup](vumo_message_content** out) {
      auto* b = vumo_message_content_account_pairing_response_builder_init();
      setup(b);
      // The status is kept in a variable so that the builder can be destroyed before returning,
      // whether or not finish succeeded.
      auto status = vumo_message_content_account_pairing_response_builder_finish(b, out);
      vumo_message_content_account_pairing_response_builder_destroy(b);
      return status;
    };
  };
  auto discovery = [&](auto setup) {
    return [&, setup](vumo_message_content** out) {
      auto* b = vumo_message_content_discovery_response_builder_init();
      setup(b);
      auto status = vumo_message_content_discovery_response_builder_finish(b, out);
      vumo_message_content_discovery_response_builder_destroy(b);
      return status;
    };
  };
  auto chat = [&](auto setup) {
    return [&, setup](vumo_message_content** out) {
      auto* b = vumo_message_content_chat_builder_init();
      setup(b);
      auto status = vumo_message_content_chat_builder_finish(b, out);
      vumo_message_content_chat_builder_destroy(b);
      return status;
    };
  };
  using Pairing = vumo_message_content_account_pairing_response_builder;
  using Discovery = vumo_message_content_discovery_response_builder;
  using Chat = vumo_message_content_chat_builder;
  // Where a case lacks several parts, the expected status shows which check comes first. For a
  // pairing response the order is response_to, status, document address, assets, operation; the
  // response_to and status steps are shown on discovery responses. A new case should set
  // everything checked before the part it is about, or an earlier check will answer instead.
  const std::vector<Case> cases = {
      {"chat without message", chat([](Chat*) {}), STATUS_MESSAGE_CONTENT_MISSING},
      {"chat with invalid text only", chat([](Chat* b) { vumo_message_content_chat_builder_message(b, "\xc3"); }),
       STATUS_MESSAGE_CONTENT_MISSING},
      {"attachment never uploaded", chat([&](Chat* b) {
         // Gives the chat its required message, so that the attachment is the only thing left to
         // refuse.
         vumo_message_content_chat_builder_message(b, "x");
         vumo_message_content_chat_builder_attach(b, local.get());
       }),
       STATUS_OBJECT_ID_MISSING},
      {"attachment without key", chat([&](Chat* b) {
         vumo_message_content_chat_builder_message(b, "x");
         vumo_message_content_chat_builder_attach(b, keyless.get());
       }),
       STATUS_OBJECT_KEY_MISSING},
      {"response without anything", discovery([](Discovery*) {}), STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING},
      {"response without response_to", discovery([](Discovery* b) {
         // A status alone does not help: response_to is still the part reported, as in the case
         // before where both are missing.
         vumo_message_content_discovery_response_builder_status(b, RESPONSE_STATUS_OK);
       }),
       STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING},
      {"response without status",
       discovery([&](Discovery* b) { vumo_message_content_discovery_response_builder_response_to(b, id.data()); }),
       STATUS_MESSAGE_RESPONSE_STATUS_MISSING},
      {"response with status unknown", discovery([&](Discovery* b) {
         vumo_message_content_discovery_response_builder_response_to(b, id.data());
         // Setting the unknown status counts the same as setting none, so a builder cannot send a
         // response without a real outcome.
         vumo_message_content_discovery_response_builder_status(b, RESPONSE_STATUS_UNKNOWN);
       }),
       STATUS_MESSAGE_RESPONSE_STATUS_MISSING},
      {"response with a status outside the enumeration", discovery([&](Discovery* b) {
         vumo_message_content_discovery_response_builder_response_to(b, id.data());
         // The cast forces a value that has no enumerator, as a C caller could pass. It is
         // reported as a missing status and does not travel as 42.
         vumo_message_content_discovery_response_builder_status(b, static_cast<vumo_message_response_status>(42));
       }),
       STATUS_MESSAGE_RESPONSE_STATUS_MISSING},
      {"pairing response without document address or operation", pairing([&](Pairing* b) {
         vumo_message_content_account_pairing_response_builder_response_to(b, id.data());
         vumo_message_content_account_pairing_response_builder_status(b, RESPONSE_STATUS_CREATED);
       }),
       STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING},
      {"pairing response asset without id comes before the operation", pairing([&](Pairing* b) {
         vumo_message_content_account_pairing_response_builder_response_to(b, id.data());
         vumo_message_content_account_pairing_response_builder_status(b, RESPONSE_STATUS_CREATED);
         vumo_message_content_account_pairing_response_builder_document_address(b, &owner_address);
         // The object has no id and the operation is missing as well. The expected
         // STATUS_OBJECT_ID_MISSING shows that the assets are checked first.
         vumo_message_content_account_pairing_response_builder_asset(b, local.get());
       }),
       STATUS_OBJECT_ID_MISSING},
      {"pairing response without operation", pairing([&](Pairing* b) {
         vumo_message_content_account_pairing_response_builder_response_to(b, id.data());
         vumo_message_content_account_pairing_response_builder_status(b, RESPONSE_STATUS_CREATED);
         vumo_message_content_account_pairing_response_builder_document_address(b, &owner_address);
       }),
       STATUS_HASHGRAPH_OPERATION_MISSING},
      {"introduction without document address", [&](vumo_message_content** out) {
         auto* b = vumo_message_content_introduction_builder_init();
         // This asset would be refused too, but the missing document address is what finish
         // reports, so the address is checked before the assets.
         vumo_message_content_introduction_builder_asset(b, local.get());
         auto status = vumo_message_content_introduction_builder_finish(b, out);
         vumo_message_content_introduction_builder_destroy(b);
         return status;
       },
       STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING},
      {"credential with an asset never uploaded", [&](vumo_message_content** out) {
         auto* b = vumo_message_content_credential_builder_init();
         vumo_message_content_credential_builder_asset(b, local.get());
         auto status = vumo_message_content_credential_builder_finish(b, out);
         vumo_message_content_credential_builder_destroy(b);
         return status;
       },
       STATUS_OBJECT_ID_MISSING},
      {"signing response without payload", [&](vumo_message_content** out) {
         auto* b = vumo_message_content_signing_response_builder_init();
         vumo_message_content_signing_response_builder_response_to(b, id.data());
         vumo_message_content_signing_response_builder_status(b, RESPONSE_STATUS_OK);
         auto status = vumo_message_content_signing_response_builder_finish(b, out);
         vumo_message_content_signing_response_builder_destroy(b);
         return status;
       },
       STATUS_MESSAGE_RESPONSE_SIGNATURE_MISSING},
  };
  for (const auto& c : cases) {
    auto* sentinel = reinterpret_cast<vumo_message_content*>(0x1);
    auto* out = sentinel;
    // The builder is created, finished and destroyed inside this call. Only the status and the
    // marker in out remain to be checked afterwards.
    EXPECT_EQ(c.finish(&out), c.expected) << c.name;
    EXPECT_EQ(out, sentinel) << c.name;
  }
}

// ---- values that cannot be handed out as the caller expects ------------------------------

TEST_F(ValuesContentTest, IdsOfAnotherLengthReadAsNull) {
  message::Chat chat;
  // One byte too short here and one too long in the field below, so both sides of the exact length
  // of 20 are covered. The readers return a bare pointer without a length, and a caller that reads
  // 20 bytes from it would run past the end of a 19-byte id.
  chat.header.id = Bytes(19, 1);
  chat.referencing = Bytes(21, 2);
  auto content = wrap(chat);
  EXPECT_EQ(vumo_message_content_id(content.get()), nullptr);
  vumo_message_content_chat* reader = nullptr;
  ASSERT_EQ(vumo_message_content_as_chat(content.get(), &reader), STATUS_OK);
  EXPECT_EQ(vumo_message_content_chat_referencing(reader), nullptr);
  vumo_message_content_chat_destroy(reader);

  message::SigningResponse response;
  // The id a response refers to follows the same rule as a content's own id.
  response.header.response_to = Bytes(19, 3);
  auto response_content = wrap(response);
  vumo_message_content_signing_response* response_reader = nullptr;
  ASSERT_EQ(vumo_message_content_as_signing_response(response_content.get(), &response_reader), STATUS_OK);
  EXPECT_EQ(vumo_message_content_signing_response_response_to(response_reader), nullptr);
  vumo_message_content_signing_response_destroy(response_reader);
}

TEST_F(ValuesContentTest, ReceivedResponseStatusesReadAsTheirEnumerator) {
  // A wire status this side cannot name must never read as success.
  const std::vector<std::pair<std::int32_t, vumo_message_response_status>> cases = {
      {0, RESPONSE_STATUS_OK},      {1, RESPONSE_STATUS_ACCEPTED}, {7, RESPONSE_STATUS_NOT_ACCEPTABLE},
      {8, RESPONSE_STATUS_CONFLICT}, {9, RESPONSE_STATUS_UNKNOWN},  {-1, RESPONSE_STATUS_UNKNOWN},
      {1000, RESPONSE_STATUS_UNKNOWN},
  };
  // The same wire value goes through three kinds of response, so all of them must translate it
  // alike. 8 is the highest value in the table with a name, and 9, -1 and 1000 cover the next one
  // up, a negative one and one far outside; all three read as RESPONSE_STATUS_UNKNOWN.
  for (const auto& [wire, expected] : cases) {
    message::DiscoveryResponse discovery;
    discovery.header.status = wire;
    message::AccountPairingResponse pairing;
    pairing.header.status = wire;
    message::SigningResponse signing;
    signing.header.status = wire;
    auto a = wrap(discovery), b = wrap(pairing), c = wrap(signing);
    vumo_message_content_discovery_response* ra = nullptr;
    vumo_message_content_account_pairing_response* rb = nullptr;
    vumo_message_content_signing_response* rc = nullptr;
    ASSERT_EQ(vumo_message_content_as_discovery_response(a.get(), &ra), STATUS_OK);
    ASSERT_EQ(vumo_message_content_as_account_pairing_response(b.get(), &rb), STATUS_OK);
    ASSERT_EQ(vumo_message_content_as_signing_response(c.get(), &rc), STATUS_OK);
    EXPECT_EQ(vumo_message_content_discovery_response_status(ra), expected) << wire;
    EXPECT_EQ(vumo_message_content_account_pairing_response_status(rb), expected) << wire;
    EXPECT_EQ(vumo_message_content_signing_response_status(rc), expected) << wire;
    vumo_message_content_discovery_response_destroy(ra);
    vumo_message_content_account_pairing_response_destroy(rb);
    vumo_message_content_signing_response_destroy(rc);
  }
}

TEST_F(ValuesContentTest, TextsHoldingANulByteReadAsNull) {
  message::Chat chat;
  // The explicit length of 3 is needed: built from the literal alone, the string would stop at the
  // NUL and hold just "a". The reader hands out a C string, which would lose the "b" in the same
  // way, so it answers NULL instead of a shortened text.
  chat.message = std::string("a\0b", 3);
  message::AccountPairingResponse pairing;
  pairing.header.error_message = std::string("x\0y", 3);
  auto a = wrap(chat), b = wrap(pairing);
  vumo_message_content_chat* ra = nullptr;
  vumo_message_content_account_pairing_response* rb = nullptr;
  ASSERT_EQ(vumo_message_content_as_chat(a.get(), &ra), STATUS_OK);
  ASSERT_EQ(vumo_message_content_as_account_pairing_response(b.get(), &rb), STATUS_OK);
  EXPECT_EQ(vumo_message_content_chat_message(ra), nullptr);
  EXPECT_EQ(vumo_message_content_account_pairing_response_error_message(rb), nullptr);
  vumo_message_content_chat_destroy(ra);
  vumo_message_content_account_pairing_response_destroy(rb);
}

// ---- copies and releases ------------------------------------------------------------------

TEST_F(ValuesContentTest, ClonesAreDeepAndIndependent) {
  auto* package = new vumo_key_package{};
  package->key_package.sender = owner.public_key;
  package->key_package.package = Bytes{1, 2, 3};
  package->key_package.recipient = Bytes(33, 9);
  package->key_package.sequence = 4;
  auto* package_copy = vumo_key_package_clone(package);
  // The original is destroyed before the copy is looked at, so a clone that shared any memory with
  // it would be reading freed bytes in the checks below.
  vumo_key_package_destroy(package);
  EXPECT_EQ(package_copy->key_package.sender, owner.public_key);
  // The parentheses around the braces are required: the preprocessor splits macro arguments at
  // commas inside braces and would otherwise see too many of them.
  EXPECT_EQ(package_copy->key_package.package, (Bytes{1, 2, 3}));
  EXPECT_EQ(package_copy->key_package.recipient, Bytes(33, 9));
  EXPECT_EQ(package_copy->key_package.sequence, 4u);
  vumo_key_package_destroy(package_copy);

  // Goes through the same steps as the key package: fill, clone, destroy the original, then read
  // the copy.
  auto* welcome = new vumo_welcome{};
  welcome->welcome.welcome = Bytes{7, 7};
  welcome->welcome.subscription = Bytes{8};
  welcome->welcome.timestamp = 12;
  auto* welcome_copy = vumo_welcome_clone(welcome);
  vumo_welcome_destroy(welcome);
  EXPECT_EQ(welcome_copy->welcome.welcome, (Bytes{7, 7}));
  EXPECT_EQ(welcome_copy->welcome.subscription, (Bytes{8}));
  EXPECT_EQ(welcome_copy->welcome.timestamp, 12);
  vumo_welcome_destroy(welcome_copy);
}

// A plain TEST, since no keys are needed. It has no expectations; returning from every call is the
// check. Callers can therefore release handles without testing them first, as the converters of
// refused kinds do earlier in these tests. A new handle type with a destroy function belongs in
// this list.
TEST(ValuesContentRelease, DestroyOfNullDoesNothing) {
  vumo_message_content_destroy(nullptr);
  vumo_message_content_chat_destroy(nullptr);
  vumo_message_content_receipt_destroy(nullptr);
  vumo_message_content_credential_destroy(nullptr);
  vumo_message_content_introduction_destroy(nullptr);
  vumo_message_content_discovery_request_destroy(nullptr);
  vumo_message_content_discovery_response_destroy(nullptr);
  vumo_message_content_account_pairing_request_destroy(nullptr);
  vumo_message_content_account_pairing_response_destroy(nullptr);
  vumo_message_content_signing_request_destroy(nullptr);
  vumo_message_content_signing_response_destroy(nullptr);
  vumo_message_content_chat_builder_destroy(nullptr);
  vumo_message_content_receipt_builder_destroy(nullptr);
  vumo_message_content_introduction_builder_destroy(nullptr);
  vumo_message_content_credential_builder_destroy(nullptr);
  vumo_message_content_discovery_request_builder_destroy(nullptr);
  vumo_message_content_discovery_response_builder_destroy(nullptr);
  vumo_message_content_account_pairing_request_builder_destroy(nullptr);
  vumo_message_content_account_pairing_response_builder_destroy(nullptr);
  vumo_message_content_signing_request_builder_destroy(nullptr);
  vumo_message_content_signing_response_builder_destroy(nullptr);
  vumo_message_content_signing_payload_destroy(nullptr);
  vumo_message_content_signing_payload_identity_document_operation_destroy(nullptr);
  vumo_collection_message_content_signing_payload_destroy(nullptr);
}

}  // namespace
