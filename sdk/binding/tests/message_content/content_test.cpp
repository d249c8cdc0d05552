// Contents, summaries, discovery and account pairing contents driven through the real
// libvumo.so, offline: the builders finish without a network. Contents of kinds the binding
// does not build here are made through vumo.h.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vumo.h>

#include "message/account_pairing.hpp"
#include "message/content.hpp"
#include "message/discovery.hpp"
#include "message/enums.hpp"
#include "signing/public_key.hpp"
#include "support/contents.hpp"

namespace vumo::binding::message {
namespace {

using namespace std::chrono_literals;

// Most tests here build a content, either with a binding builder or through the C interface, and
// then read it back by decoding it, summarising it or asking its kind. Failures go through
// expectStatus, which checks the code and the message together. The first two tests need no
// content, since they check how interface numbers map to enum values and how enum values turn into
// text. Tests share nothing but constants and stateless helpers, so they can run in any order. The
// builder tests also fix the order in which missing parts are reported, so reordering checks in a
// builder shows up here.
const Bytes kRequestId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::string_view kResponseToMissing = "Message response must specify the id of the request it is responding to";

// The address text is "00" followed by 64 copies of fill, 66 characters in all, so a different
// fill gives a test a key of its own.
signing::PublicKey someKey(char fill = '7') {
  auto key = signing::FromAddress("00" + std::string(64, fill));
  if (!key) ADD_FAILURE() << "test key does not decode";
  return std::move(*key);
}

// Goes through the C builder and wraps the finished handle. The builder is destroyed here, while
// the content handle passes to newContent and is not destroyed by hand.
Content introduction(const signing::PublicKey& address) {
  auto* builder = vumo_message_content_introduction_builder_init();
  vumo_message_content_introduction_builder_document_address(builder, signing::signingPublicKeyPtr(address));
  vumo_message_content* made = nullptr;
  // EXPECT rather than ASSERT, because googletest's fatal assertions work only in functions that
  // return void.
  EXPECT_EQ(vumo_message_content_introduction_builder_finish(builder, &made), STATUS_OK);
  vumo_message_content_introduction_builder_destroy(builder);
  return newContent(made);
}

Content chat(const char* text) { return testing::chatContent(text); }

// An unsigned operation granting the key to its own document; enough for a builder to encode.
identity::Operation grantOperation(const signing::PublicKey& key) { return testing::grantOperation(key); }

// Comparing with the library's own text for the code shows that the binding passes the message on
// unchanged. The code is printed with its message on a mismatch, so an unexpected status can be
// identified from the test log.
void expectStatus(const status::Error& error, std::uint32_t code) {
  EXPECT_TRUE(error.IsStatus());
  EXPECT_EQ(error.Status(), code) << error.Message();
  EXPECT_EQ(error.Message(), vumo_status_message(static_cast<vumo_status>(code)));
}

TEST(ContentKinds, InterfaceKindsMapOneToOneAndEverythingElseIsUnknown) {
  // Kinds 1 to 15 keep their number when converted, so the binding's enum values have to stay
  // equal to those of the interface.
  for (int kind = 1; kind <= 15; ++kind) {
    EXPECT_EQ(static_cast<std::int64_t>(contentTypeFromInterface(static_cast<vumo_message_content_type>(kind))), kind);
  }
  // 0 and 16 sit just outside the known range on either side, and 255 lies far beyond it. A new
  // interface kind 16 would need its own mapping and a change to both loops.
  for (int kind : {0, 16, 255}) {
    EXPECT_EQ(contentTypeFromInterface(static_cast<vumo_message_content_type>(kind)), ContentType::ContentTypeUnknown);
  }
  // This is the largest 64-bit signed value, so the unknown kind cannot collide with a small
  // number given to a later kind.
  EXPECT_EQ(static_cast<std::int64_t>(ContentType::ContentTypeUnknown), 9223372036854775807LL);

  // The same rule for descriptions, with a shorter range: 1 to 7 keep their number, while 0 and 8
  // are the nearest values that become unknown.
  for (int kind = 1; kind <= 7; ++kind) {
    EXPECT_EQ(static_cast<std::int64_t>(
                  descriptionTypeFromInterface(static_cast<vumo_message_content_summary_description_type>(kind))),
              kind);
  }
  for (int kind : {0, 8, 255}) {
    EXPECT_EQ(descriptionTypeFromInterface(static_cast<vumo_message_content_summary_description_type>(kind)),
              ContentSummaryDescriptionType::ContentSummaryDescriptionTypeUnknown);
  }
}

TEST(ContentKinds, TextsOfStatusesAndOperators) {
  // Texts exist for 1 to 9. The values 10 and -1 probe both sides of the enum's range, to show
  // that a number without a name still gives a text.
  const std::vector<std::pair<std::int64_t, std::string_view>> statuses{
      {0, "Unknown"},      {1, "Ok"},        {2, "Accepted"},  {3, "Created"},        {4, "Bad Request"},
      {5, "Unauthorized"}, {6, "Forbidden"}, {7, "Not Found"}, {8, "Not Acceptable"}, {9, "Conflict"},
      {10, "Unknown"},     {-1, "Unknown"}};
  for (const auto& [value, text] : statuses) EXPECT_EQ(String(static_cast<ResponseStatus>(value)), text) << value;

  // Operators start at 0, unlike statuses, so 0 has a real name here and 6 is the first value past
  // the end.
  const std::vector<std::pair<std::int64_t, std::string_view>> operators{
      {0, "Equals"},    {1, "Not Equals"},          {2, "Greater Than"}, {3, "Greater Than Or Equals"},
      {4, "Less Than"}, {5, "Less Than Or Equals"}, {6, "Unknown"},      {255, "Unknown"}};
  for (const auto& [value, text] : operators) EXPECT_EQ(String(static_cast<ComparisonOperator>(value)), text) << value;
}

TEST(Content, BuiltContentsReadTheirKindAndAFreshIdPerFinish) {
  auto builder = NewDiscoveryResponse();
  // The setters change the named builder in place, so their return value can be ignored here.
  builder.ResponseTo(kRequestId).Status(ResponseStatus::ResponseStatusOk);
  auto first = builder.Finish();
  // Finish leaves the builder usable. The second call yields another content with the same fields
  // but a new id.
  auto second = builder.Finish();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(first->ContentType(), ContentType::ContentTypeDiscoveryResponse);
  // Both ids are checked for presence before they are dereferenced below, as ID returns an
  // optional.
  ASSERT_TRUE(first->ID().has_value());
  ASSERT_TRUE(second->ID().has_value());
  EXPECT_EQ(first->ID()->size(), kMessageIdLength);
  EXPECT_NE(*first->ID(), *second->ID());
  // Both answer the same request.
  for (const Content* content : {&*first, &*second}) {
    // Decoding both contents shows that the first Finish did not take the request id or the status
    // out of the builder.
    auto decoded = DecodeDiscoveryResponse(*content);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->ResponseTo(), kRequestId);
    EXPECT_EQ(decoded->Status(), ResponseStatus::ResponseStatusOk);
  }

  EXPECT_EQ(introduction(someKey()).ContentType(), ContentType::ContentTypeIntroduction);
  EXPECT_EQ(chat("hello").ContentType(), ContentType::ContentTypeChat);
}

// A chain of setters on a temporary builder carries the builder along: what it yields may be
// kept and finished later.
TEST(Content, BuilderChainedOnATemporaryCanBeKept) {
  // Here the chain's result is stored in a new builder object, which must hold the id and status
  // set on the temporary.
  auto response = NewDiscoveryResponse().ResponseTo(kRequestId).Status(ResponseStatus::ResponseStatusOk);
  // Binding to a const reference extends the lifetime of a temporary only when the chain yields a
  // value. If the setters returned a reference to the temporary builder, kept would dangle after
  // this statement.
  const auto& kept = NewDiscoveryResponse().ResponseTo(kRequestId).Status(ResponseStatus::ResponseStatusAccepted);
  // Pointers to const make the loop call Finish on const builders, so this stops compiling if
  // Finish ever needs to modify its builder.
  const DiscoveryResponseBuilder* const builders[] = {&response, &kept};
  for (const DiscoveryResponseBuilder* builder : builders) {
    auto finished = builder->Finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().Message();
    auto decoded = DecodeDiscoveryResponse(*finished);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->ResponseTo(), kRequestId);
  }
  // The two builders were given different statuses, so reading Accepted here shows that kept has
  // its own state and not that of response.
  EXPECT_EQ(DecodeDiscoveryResponse(*kept.Finish())->Status(), ResponseStatus::ResponseStatusAccepted);
}

TEST(Content, KindsWithoutSummaryFailWith114) {
  auto response = NewDiscoveryResponse().ResponseTo(kRequestId).Status(ResponseStatus::ResponseStatusOk).Finish();
  ASSERT_TRUE(response.has_value());
  // The content itself is valid. The refusal comes from Summary, as an error value the caller can
  // inspect.
  auto summary = response->Summary();
  ASSERT_FALSE(summary.has_value());
  expectStatus(summary.error(), STATUS_MESSAGE_CONTENT_SUMMARY_NOT_SUPPORTED);
  // expectStatus compares with whatever text the library has now; this literal also pins the
  // wording.
  EXPECT_EQ(summary.error().Message(), "Message content summary not available for this message type");
}

TEST(Content, SummaryOfAChatDescribesItsText) {
  const Content content = chat("hello there");
  auto summary = content.Summary();
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  EXPECT_EQ(summary->ContentType(), ContentType::ContentTypeChat);
  // A summary reports the id of the content it was made from, so the two can be matched up.
  EXPECT_EQ(summary->ID(), content.ID());

  auto descriptions = summary->Descriptions();
  // A chat with text and no attachment gives exactly one description.
  ASSERT_EQ(descriptions.size(), 1u);
  const ContentSummaryDescription& text = descriptions[0];
  EXPECT_EQ(text.DescriptionType(), ContentSummaryDescriptionType::ContentSummaryDescriptionTypeChatMessage);
  EXPECT_EQ(text.ChatMessage(), "hello there");
  // Accessors that do not fit the description's kind return an empty optional instead of failing,
  // so a caller can probe them without checking the kind first.
  EXPECT_FALSE(text.ChatAttachment().has_value());
  EXPECT_FALSE(text.Credential().has_value());
  EXPECT_FALSE(text.Presentation().has_value());
  EXPECT_FALSE(text.Asset().has_value());
  // The interface answers the one payload kind for any description.
  EXPECT_EQ(text.Signature(), SigningPayloadType::SigningPayloadIdentityDocumentOperation);
}

// An introduction holding just an address supports summaries but has nothing to describe. That is
// a success with an empty list, unlike the kinds for which Summary returns an error.
TEST(Content, SummaryWithoutDescriptionsGivesAnEmptyList) {
  auto summary = introduction(someKey()).Summary();
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  EXPECT_EQ(summary->ContentType(), ContentType::ContentTypeIntroduction);
  EXPECT_TRUE(summary->Descriptions().empty());
}

TEST(Decoding, AContentOfAnotherKindFailsWith115AndStaysUsable) {
  const Content content = introduction(someKey());
  // The content is a valid introduction, so the failure comes from the mismatch of kinds and not
  // from broken bytes.
  auto asResponse = DecodeDiscoveryResponse(content);
  ASSERT_FALSE(asResponse.has_value());
  expectStatus(asResponse.error(), STATUS_MESSAGE_CONTENT_UNKNOWN);
  EXPECT_EQ(asResponse.error().Message(), "Message content unknown");
  EXPECT_FALSE(DecodeDiscoveryRequest(content).has_value());
  EXPECT_FALSE(DecodeAccountPairingRequest(content).has_value());

  // After three refused decodings the content is read as its real kind through the C interface,
  // which would fail if an attempt had consumed or altered it.
  vumo_message_content_introduction* decoded = nullptr;
  EXPECT_EQ(vumo_message_content_as_introduction(contentPtr(content), &decoded), STATUS_OK);
  // The decoded introduction is a handle of its own. Destroying it leaves the content intact, as
  // the next check shows.
  vumo_message_content_introduction_destroy(decoded);
  EXPECT_EQ(content.ContentType(), ContentType::ContentTypeIntroduction);
}

// Only an id of exactly 20 bytes is a request id; any other is dropped without a word.
TEST(ResponseBuilders, ResponseToTakesOnlyTwentyBytes) {
  // Differs from kRequestId in its bytes but not in its length, so the replacement check at the
  // end can tell the two apart.
  const Bytes other(20, 0xee);
  // Empty, one byte short, one byte long, and twice the length; the last would catch a builder
  // that accepted a longer id by cutting it down to its first 20 bytes.
  for (std::size_t length : {0u, 19u, 21u, 40u}) {
    SCOPED_TRACE(length);
    const Bytes wrong(length, 0xab);

    // With nothing but a wrong id, Finish fails just as if ResponseTo had not been called; the
    // setter itself reports nothing.
    auto alone = NewDiscoveryResponse().ResponseTo(wrong).Status(ResponseStatus::ResponseStatusOk).Finish();
    ASSERT_FALSE(alone.has_value());
    expectStatus(alone.error(), STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING);
    EXPECT_EQ(alone.error().Message(), kResponseToMissing);

    // A wrong id after a good one must not clear it, and a wrong id before a good one must not
    // block it. Both orders end with kRequestId.
    auto before = NewDiscoveryResponse().ResponseTo(kRequestId).ResponseTo(wrong).Status(ResponseStatus::ResponseStatusOk).Finish();
    auto after = NewDiscoveryResponse().ResponseTo(wrong).ResponseTo(kRequestId).Status(ResponseStatus::ResponseStatusOk).Finish();
    // The loop holds pointers to the results, so the double dereference below goes through the
    // pointer first and then through the result to the content.
    for (auto* made : {&before, &after}) {
      ASSERT_TRUE(made->has_value());
      EXPECT_EQ(DecodeDiscoveryResponse(**made)->ResponseTo(), kRequestId);
    }

    // The pairing builder follows the same rule. The operation is missing too, but the request id
    // is checked earlier, so its status is the one reported.
    auto pairing = NewAccountPairingResponse()
                       .ResponseTo(wrong)
                       .Status(ResponseStatus::ResponseStatusOk)
                       .DocumentAddress(someKey())
                       .Finish();
    ASSERT_FALSE(pairing.has_value());
    expectStatus(pairing.error(), STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING);
  }
  // A later 20-byte id replaces the earlier one.
  auto replaced = NewDiscoveryResponse().ResponseTo(kRequestId).ResponseTo(other).Status(ResponseStatus::ResponseStatusOk).Finish();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(DecodeDiscoveryResponse(*replaced)->ResponseTo(), other);
}

TEST(ResponseBuilders, DiscoveryResponseNeedsIdThenStatus) {
  auto onlyId = NewDiscoveryResponse().ResponseTo(kRequestId).Finish();
  ASSERT_FALSE(onlyId.has_value());
  expectStatus(onlyId.error(), STATUS_MESSAGE_RESPONSE_STATUS_MISSING);

  auto onlyStatus = NewDiscoveryResponse().Status(ResponseStatus::ResponseStatusOk).Finish();
  ASSERT_FALSE(onlyStatus.has_value());
  expectStatus(onlyStatus.error(), STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING);

  // Each sendable status arrives as it was set; the builder can be corrected after a failure.
  auto builder = NewDiscoveryResponse();
  builder.ResponseTo(kRequestId);
  // The id is set but the status is not, so this Finish fails. The loop then goes on with the same
  // builder.
  ASSERT_FALSE(builder.Finish().has_value());
  // Each pass overwrites the previous status on the same builder. 0 is left out, being the value
  // whose text is "Unknown".
  for (std::int64_t value = 1; value <= 9; ++value) {
    builder.Status(static_cast<ResponseStatus>(value));
    auto made = builder.Finish();
    ASSERT_TRUE(made.has_value()) << value;
    EXPECT_EQ(DecodeDiscoveryResponse(*made)->Status(), static_cast<ResponseStatus>(value));
  }
}

TEST(DiscoveryRequests, FinishWithoutKeyPackageFailsWith112) {
  // The expiry is set so that the key package is the one part missing.
  auto made = NewDiscoveryRequest().Expires(std::chrono::system_clock::now() + 1h).Finish();
  ASSERT_FALSE(made.has_value());
  expectStatus(made.error(), STATUS_MESSAGE_CONTENT_MISSING);
  EXPECT_EQ(made.error().Message(), "Message content is missing");
}

TEST(AccountPairingRequests, DecodeReadsAddressRolesAndExpiry) {
  const signing::PublicKey requester = someKey('a');
  auto* builder = vumo_message_content_account_pairing_request_builder_init();
  vumo_message_content_account_pairing_request_builder_address(builder, signing::signingPublicKeyPtr(requester));
  // Roles are bit flags joined with OR, and the decoded request has to return the same
  // combination.
  vumo_message_content_account_pairing_request_builder_roles(builder, KEY_ROLE_AUTHENTICATION | KEY_ROLE_MESSAGING);
  // The expiry is in seconds from the epoch: -86400 is 24 * 3600 seconds before 1970, which must
  // read back as Time(-24h). A conversion through an unsigned type would lose the sign.
  vumo_message_content_account_pairing_request_builder_expires(builder, -86400);
  vumo_message_content* made = nullptr;
  ASSERT_EQ(vumo_message_content_account_pairing_request_builder_finish(builder, &made), STATUS_OK);
  vumo_message_content_account_pairing_request_builder_destroy(builder);
  const Content content = newContent(made);
  EXPECT_EQ(content.ContentType(), ContentType::ContentTypeAccountPairingRequest);

  auto request = DecodeAccountPairingRequest(content);
  ASSERT_TRUE(request.has_value()) << request.error().Message();
  auto address = request->Address();
  ASSERT_TRUE(address.has_value());
  EXPECT_TRUE(address->Matches(requester));
  EXPECT_EQ(request->Roles(), KEY_ROLE_AUTHENTICATION | KEY_ROLE_MESSAGING);
  EXPECT_EQ(request->Expires(), Time(-24h));

  auto summary = content.Summary();
  ASSERT_FALSE(summary.has_value());
  expectStatus(summary.error(), STATUS_MESSAGE_CONTENT_SUMMARY_NOT_SUPPORTED);
}

// The first missing part decides the status, in the builder's order.
TEST(AccountPairingResponses, FinishReportsTheFirstMissingPart) {
  const signing::PublicKey document = someKey('b');
  const identity::Operation operation = grantOperation(document);
  vumo_object* local = nullptr;
  const std::uint8_t data[]{1, 2, 3};
  // The object is created locally and not uploaded, so it has no object id. That is what makes the
  // asset rows fail.
  ASSERT_EQ(vumo_object_create(&local, "application/octet-stream", data, sizeof data), STATUS_OK);
  const object::Object localAsset = object::newObject(local);

  struct Case {
    const char* name;
    // Each flag decides whether the matching setter is called below, so a false flag means the
    // part was left out, not that it was set to an empty value.
    bool id, status, address, operation, asset;
    std::uint32_t expected;
  };
  const Case cases[]{
      {"nothing", false, false, false, false, false, STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING},
      {"no id", false, true, true, true, false, STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING},
      {"no status", true, false, true, true, false, STATUS_MESSAGE_RESPONSE_STATUS_MISSING},
      {"no address, no operation", true, true, false, false, false, STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING},
      {"no address", true, true, false, true, false, STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING},
      {"no operation", true, true, true, false, false, STATUS_HASHGRAPH_OPERATION_MISSING},
      {"asset never stored", true, true, true, true, true, STATUS_OBJECT_ID_MISSING},
      {"asset never stored, no operation", true, true, true, false, true, STATUS_OBJECT_ID_MISSING},
      {"complete", true, true, true, true, false, STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = NewAccountPairingResponse();
    if (c.id) builder.ResponseTo(kRequestId);
    if (c.status) builder.Status(ResponseStatus::ResponseStatusAccepted);
    if (c.address) builder.DocumentAddress(document);
    if (c.operation) builder.Operation(operation);
    if (c.asset) builder.Asset(localAsset);
    auto made = builder.Finish();
    // The complete row guards the table itself: without it, a builder that failed on all input
    // could still satisfy many of the rows.
    if (c.expected == STATUS_OK) {
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      EXPECT_EQ(made->ContentType(), ContentType::ContentTypeAccountPairingResponse);
    } else {
      ASSERT_FALSE(made.has_value());
      expectStatus(made.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace vumo::binding::message
