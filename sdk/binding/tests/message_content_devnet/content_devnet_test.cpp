// Discovery requests and account pairing responses carrying what only an account makes: key
// packages, uploaded assets, issued presentations and signed operations. The account is driven
// through vumo.h against a devnet of the test's own; the contents through the binding.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vumo.h>

#include "credential/presentation.hpp"
#include "crypto/key_package.hpp"
#include "devnet_accounts.hpp"
#include "identity/operation.hpp"
#include "message/account_pairing.hpp"
#include "message/discovery.hpp"
#include "object/object.hpp"
#include "signing/public_key.hpp"
#include "support/contents.hpp"

namespace vumo::binding::message {
namespace {

using namespace std::chrono_literals;
using interface::testing::DevnetAccounts;
using interface::testing::Seen;

// Drives one devnet account to make keys, key packages, uploaded objects, presentations and
// signatures, then puts them into contents and reads them back. The fixture opens the account
// before each test and closes it before the base class shuts down. Its helpers call the C
// interface and return binding wrappers that the tests pass to the builders. What is read back is
// compared by address, hash, object id or key, because a decoded value is a separate object from
// the one that was sent.
const Bytes kRequestId(20, 0x42);

// Lets unique_ptr close the account and checks the status of doing so. unique_ptr does not call
// its deleter for a null pointer, so a test whose setup stopped early closes nothing.
struct AccountCloser {
  void operator()(vumo_account* account) const { EXPECT_EQ(vumo_account_destroy(account), STATUS_OK); }
};

class ContentDevnet : public DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    // A fatal failure inside the base SetUp returns from that function only, so it has to be
    // checked here before an account is opened on a devnet that may not be up.
    if (HasFatalFailure()) return;
    account_.reset(connected("store", seen_));
  }
  void TearDown() override {
    // The account is closed before the base class tears down its part; leaving it to the
    // destructor would close it afterwards.
    account_.reset();
    DevnetAccounts::TearDown();
  }

  // The key is created in the account's keychain, so the same account can later sign and issue
  // with it, as signedGrant and issuedPresentation need.
  signing::PublicKey newKey() {
    vumo_signing_public_key* key = nullptr;
    EXPECT_EQ(vumo_account_keychain_signing_create(account_.get(), &key), STATUS_OK);
    return signing::newSigningPublicKey(key);
  }

  // The package is negotiated under the given key, and the test later recognises it by that key
  // through sameSender. The test passes keys fresh from newKey.
  crypto::KeyPackage keyPackageOf(const signing::PublicKey& owner) {
    vumo_key_package* made = nullptr;
    EXPECT_EQ(vumo_account_connection_negotiate_out_of_band(account_.get(), signing::signingPublicKeyPtr(owner), 0, &made),
              STATUS_OK);
    return crypto::newKeyPackage(made, true);
  }

  // Creating and uploading work on the same handle. Once uploaded, the object has the id and key
  // that the tests compare with those in the decoded content, and a builder no longer refuses it
  // as an asset.
  object::Object uploadedAsset(const char* mime, std::vector<std::uint8_t> data) {
    vumo_object* made = nullptr;
    EXPECT_EQ(vumo_object_create(&made, mime, data.data(), data.size()), STATUS_OK);
    EXPECT_EQ(vumo_account_object_upload(account_.get(), made, false), STATUS_OK);
    return object::newObject(made);
  }

  // Works in two steps: the builder makes an unsigned presentation with the default type and the
  // given holder, then the account issues it. The intermediate handles are freed here in the
  // reverse order of their creation, and the issued one goes to the wrapper that is returned.
  credential::VerifiablePresentation issuedPresentation(const signing::PublicKey& holder) {
    vumo_collection_presentation_type* types = vumo_presentation_type_default();
    vumo_credential_address* address = vumo_credential_address_key(signing::signingPublicKeyPtr(holder));
    vumo_presentation_builder* builder = vumo_presentation_builder_init();
    vumo_presentation_builder_presentation_type(builder, types);
    vumo_presentation_builder_holder(builder, address);
    vumo_presentation* unsigned_presentation = nullptr;
    EXPECT_EQ(vumo_presentation_builder_finish(builder, &unsigned_presentation), STATUS_OK);
    vumo_verifiable_presentation* issued = nullptr;
    EXPECT_EQ(vumo_account_presentation_issue(account_.get(), unsigned_presentation, &issued), STATUS_OK);
    vumo_presentation_destroy(unsigned_presentation);
    vumo_presentation_builder_destroy(builder);
    vumo_credential_address_destroy(address);
    vumo_collection_presentation_type_destroy(types);
    return credential::newVerifiablePresentation(issued);
  }

  // A grant of the key to its own document, signed by the account.
  identity::Operation signedGrant(const signing::PublicKey& key) {
    identity::Operation made = testing::grantOperation(key);
    // Signing changes the operation in place, so the returned wrapper carries the signature.
    EXPECT_EQ(vumo_account_identity_sign(account_.get(), made.native()), STATUS_OK);
    return made;
  }

  // Declared before account_, so it is destroyed after it: members are destroyed in reverse order
  // of declaration.
  Seen seen_;
  std::unique_ptr<vumo_account, AccountCloser> account_;
};

bool sameSender(const crypto::KeyPackage& keyPackage, const signing::PublicKey& sender) {
  // The address read from the package is wrapped before it is compared, so the wrapper handles its
  // release.
  auto from = signing::newSigningPublicKey(vumo_key_package_from_address(crypto::keyPackagePtr(keyPackage)));
  return from.Matches(sender);
}

TEST_F(ContentDevnet, DiscoveryRequestCarriesItsKeyPackageAndTheExpiryAsGiven) {
  // Two keys are needed so that replacing the key package can be seen as a change of sender.
  const signing::PublicKey first = newKey();
  const signing::PublicKey second = newKey();
  auto builder = NewDiscoveryRequest();
  builder.KeyPackage(keyPackageOf(first));

  // No expiry of its own: the epoch, not an hour ahead.
  auto plain = builder.Finish();
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->ContentType(), ContentType::ContentTypeDiscoveryRequest);
  auto decoded = DecodeDiscoveryRequest(*plain);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->Expires(), Time(0s));
  auto carried = decoded->KeyPackage();
  ASSERT_TRUE(carried.has_value());
  EXPECT_TRUE(sameSender(*carried, first));
  // Each read is a copy of its own.
  auto again = decoded->KeyPackage();
  ASSERT_TRUE(again.has_value());
  // Compares handles, not contents: equal pointers would mean that both reads share one object.
  EXPECT_NE(crypto::keyPackagePtr(*again), crypto::keyPackagePtr(*carried));

  auto summary = plain->Summary();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().Status(), STATUS_MESSAGE_CONTENT_SUMMARY_NOT_SUPPORTED);
  // Request and response are separate kinds even within discovery, so a request does not decode as
  // a response.
  EXPECT_EQ(DecodeDiscoveryResponse(*plain).error().Status(), STATUS_MESSAGE_CONTENT_UNKNOWN);

  // A later key package replaces the first; expiries are floored to whole seconds, both sides of 1970.
  builder.KeyPackage(keyPackageOf(second));
  // The second row tells flooring from truncation: half a second before the epoch is -0.5, which
  // floors to -1 but would truncate to 0. In the first row, 1.5 seconds past 1750000000 gives
  // 1750000001, and the third row is already whole and stays as it is.
  const struct {
    TimePoint given;
    Time expected;
  } expiries[]{
      {Time(1750000000s) + 1500ms, Time(1750000001s)},
      {Time(0s) - 500ms, Time(-1s)},
      {Time(1750000000s), Time(1750000000s)},
  };
  for (const auto& expiry : expiries) {
    // The builder is the one already finished above. Each pass replaces its expiry and keeps the
    // second key package, as the sender check shows.
    auto made = builder.Expires(expiry.given).Finish();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    auto request = DecodeDiscoveryRequest(*made);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->Expires(), expiry.expected);
    ASSERT_TRUE(request->KeyPackage().has_value());
    EXPECT_TRUE(sameSender(*request->KeyPackage(), second));
  }
}

TEST_F(ContentDevnet, AccountPairingResponseCarriesEverythingItWasGiven) {
  const signing::PublicKey document = newKey();
  // Signed with the document's own key, which the signed_by check below depends on.
  const identity::Operation operation = signedGrant(document);
  const credential::VerifiablePresentation presentation = issuedPresentation(document);
  const object::Object logo = uploadedAsset("image/png", {1, 2, 3, 4});
  const object::Object terms = uploadedAsset("text/plain", {5, 6});

  auto builder = NewAccountPairingResponse();
  // Asset is called twice and adds to a list, where setters such as Status hold a single value.
  // The order of the calls matters, because the assets are compared by position later.
  builder.ResponseTo(kRequestId)
      .Status(ResponseStatus::ResponseStatusCreated)
      .DocumentAddress(document)
      .Operation(operation)
      .Presentation(presentation)
      .Asset(logo)
      .Asset(terms);
  auto first = builder.Finish();
  auto second = builder.Finish();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  // This compares optionals, so it also fails if both ids are missing, since two empty optionals
  // are equal.
  EXPECT_NE(first->ID(), second->ID());
  EXPECT_EQ(first->ContentType(), ContentType::ContentTypeAccountPairingResponse);

  // The binding has no reader of this kind: the peer's view, through vumo.h.
  vumo_message_content_account_pairing_response* read = nullptr;
  ASSERT_EQ(vumo_message_content_as_account_pairing_response(contentPtr(*first), &read), STATUS_OK);
  const std::uint8_t* answered = vumo_message_content_account_pairing_response_response_to(read);
  ASSERT_NE(answered, nullptr);
  // The interface returns a bare pointer without a length, so the 20 bytes of a request id are
  // copied out before comparing, while read is still open.
  EXPECT_EQ(Bytes(answered, answered + 20), kRequestId);
  EXPECT_EQ(vumo_message_content_account_pairing_response_status(read), RESPONSE_STATUS_CREATED);

  auto address = signing::newSigningPublicKey(vumo_message_content_account_pairing_response_document_address(read));
  // Checked before use, so that a missing address is reported here and does not reach the
  // comparison.
  ASSERT_NE(address.native(), nullptr);
  EXPECT_TRUE(address.Matches(document));

  auto carriedOperation = identity::newOperation(vumo_message_content_account_pairing_response_operation(read));
  ASSERT_NE(carriedOperation.native(), nullptr);
  // The decoded operation is a different object, so the two are matched by their 32-byte hashes.
  EXPECT_EQ(std::memcmp(vumo_identity_operation_hash(carriedOperation.native()),
                        vumo_identity_operation_hash(operation.native()), 32),
            0);
  // Checked apart from the hash: the signature has to survive being carried in the response too.
  EXPECT_TRUE(vumo_identity_operation_signed_by(carriedOperation.native(), document.native()));

  vumo_collection_verifiable_presentation* presentations = vumo_message_content_account_pairing_response_presentations(read);
  ASSERT_NE(presentations, nullptr);
  EXPECT_EQ(vumo_collection_verifiable_presentation_len(presentations), 1u);
  // The collection is not held by a wrapper, so it is released by hand.
  vumo_collection_verifiable_presentation_destroy(presentations);

  vumo_collection_object* assets = vumo_message_content_account_pairing_response_assets(read);
  // ASSERT, because the loop below reads positions 0 and 1 and must not run on a shorter list.
  ASSERT_EQ(vumo_collection_object_len(assets), 2u);
  // In the order in which the builder received them: logo first, then terms.
  const object::Object* sent[]{&logo, &terms};
  for (std::size_t i = 0; i < 2; ++i) {
    auto asset = object::newObject(vumo_collection_object_at(assets, i));
    EXPECT_STREQ(vumo_object_mime(asset.native()), vumo_object_mime(sent[i]->native()));
    // A reference without an id would give a null pointer, and passing null to memcmp is
    // undefined, so the test stops here first. The key gets the same check.
    ASSERT_NE(vumo_object_id(asset.native()), nullptr);
    EXPECT_EQ(std::memcmp(vumo_object_id(asset.native()), vumo_object_id(sent[i]->native()), 32), 0);
    ASSERT_NE(vumo_object_key(asset.native()), nullptr);
    // The 44-byte key has to arrive along with the id, as the uploaded object has both.
    EXPECT_EQ(std::memcmp(vumo_object_key(asset.native()), vumo_object_key(sent[i]->native()), 44), 0);
  }
  vumo_collection_object_destroy(assets);
  vumo_message_content_account_pairing_response_destroy(read);
}

// Descriptions that hand out values: a presentation's types and a copy of an attachment.
TEST_F(ContentDevnet, SummaryDescriptionsHandOutTheirValues) {
  const signing::PublicKey document = newKey();
  const credential::VerifiablePresentation presentation = issuedPresentation(document);
  const object::Object asset = uploadedAsset("image/png", {1, 2, 3, 4});

  auto* introduction = vumo_message_content_introduction_builder_init();
  // The introduction has an address and a presentation, but the summary below gives one
  // description: the address adds none.
  vumo_message_content_introduction_builder_document_address(introduction, document.native());
  vumo_message_content_introduction_builder_presentation(introduction, presentation.native());
  vumo_message_content* made = nullptr;
  ASSERT_EQ(vumo_message_content_introduction_builder_finish(introduction, &made), STATUS_OK);
  vumo_message_content_introduction_builder_destroy(introduction);
  const Content introductionContent = newContent(made);

  auto summary = introductionContent.Summary();
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  EXPECT_EQ(summary->ID(), introductionContent.ID());
  auto descriptions = summary->Descriptions();
  ASSERT_EQ(descriptions.size(), 1u);
  EXPECT_EQ(descriptions[0].DescriptionType(), ContentSummaryDescriptionType::ContentSummaryDescriptionTypePresentation);
  // The presentation was issued with the default type collection, which yields this single type
  // name.
  EXPECT_EQ(descriptions[0].Presentation(), std::vector<std::string>{"VerifiablePresentation"});
  EXPECT_FALSE(descriptions[0].Credential().has_value());
  EXPECT_FALSE(descriptions[0].ChatMessage().has_value());

  auto* chat = vumo_message_content_chat_builder_init();
  vumo_message_content_chat_builder_message(chat, "see attached");
  vumo_message_content_chat_builder_attach(chat, asset.native());
  // The earlier handle now belongs to introductionContent, so the variable can be reused without
  // losing it.
  made = nullptr;
  ASSERT_EQ(vumo_message_content_chat_builder_finish(chat, &made), STATUS_OK);
  vumo_message_content_chat_builder_destroy(chat);
  // The content is a temporary that is gone at the end of this statement, so the summary has to
  // stay valid without it.
  auto chatSummary = newContent(made).Summary();
  ASSERT_TRUE(chatSummary.has_value()) << chatSummary.error().Message();
  auto lines = chatSummary->Descriptions();
  // The text and the attachment are described separately, text first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].ChatMessage(), "see attached");
  EXPECT_EQ(lines[1].DescriptionType(), ContentSummaryDescriptionType::ContentSummaryDescriptionTypeChatAttachment);
  EXPECT_FALSE(lines[1].ChatMessage().has_value());
  // An attachment of a chat is a kind of its own and is not offered as an asset as well.
  EXPECT_FALSE(lines[1].Asset().has_value());
  auto attachment = lines[1].ChatAttachment();
  ASSERT_TRUE(attachment.has_value());
  EXPECT_STREQ(vumo_object_mime(attachment->native()), "image/png");
  ASSERT_NE(vumo_object_id(attachment->native()), nullptr);
  // The description hands out an object that still refers to the uploaded one: its id matches, not
  // merely its media type.
  EXPECT_EQ(std::memcmp(vumo_object_id(attachment->native()), vumo_object_id(asset.native()), 32), 0);
}

}  // namespace
}  // namespace vumo::binding::message
