/*
 * Checks how message contents are reduced to a ContentSummary and how a Notification carries that
 * summary in signed protobuf form. The summary tests pass contents to ContentSummary::of and check
 * the descriptions by position or, for credentials and presentations, after sorting. The
 * notification tests mostly start from chat_notification, encode it with the sender's key and
 * decode the result. To reach a chosen failure they change the protobuf form and either sign it
 * again through resign or wrap it as it is. The log checks at the end use LogCapture, which is
 * shared by the whole process and has to be emptied first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "encoding/hex.hpp"
#include "event/notification.hpp"
#include "keypair/keypair.hpp"
#include "message/notification.pb.h"
#include "message/summary.hpp"
#include "test_support.hpp"

namespace vumo::core::message {
namespace {

using event::Notification;
using testing::bytes_of;
using testing::LogCapture;

// Gives the JSON text of a credential with the wanted second type. The issuer ends in 66
// characters, as many as 33 bytes take in hex. No key signs the credential, yet the tests expect
// its type in a summary, so summarising does not depend on a valid proof.
std::string credential_json(const std::string& type) {
  core::credential::VerifiableCredential credential;
  credential.context = {std::string(core::credential::CREDENTIALS_CONTEXT_V2)};
  credential.type = {"VerifiableCredential", type};
  credential.issuer = "did:vumo:" + std::string(66, 'a');
  credential.valid_from = "2024-01-01T00:00:00Z";
  credential.proof = {"DataIntegrityProof", "assertionMethod", "z1", "jcs-eddsa-2022", "2024-01-01T00:00:00Z",
                      "did:vumo:" + std::string(66, 'a') + "#key"};
  auto json = credential.to_json();
  // EXPECT records a failure but does not stop the test, so value_or supplies an empty text to
  // carry on with.
  EXPECT_TRUE(json.has_value());
  return json.value_or("");
}

// Unlike the credential above, this one sets no proof, and the summary tests still expect its type
// to be listed.
std::string presentation_json(const std::string& type) {
  core::credential::VerifiablePresentation presentation;
  presentation.context = {std::string(core::credential::CREDENTIALS_CONTEXT_V2)};
  presentation.type = {"VerifiablePresentation", type};
  presentation.holder = "did:vumo:" + std::string(66, 'b');
  auto json = presentation.to_json();
  EXPECT_TRUE(json.has_value());
  return json.value_or("");
}

// Picks the type lists of one description type and sorts them, so the tests do not depend on the
// order in which a summary lists distinct types.
std::vector<TypeList> sorted_types(const std::vector<ContentSummaryDescription>& descriptions,
                                   SummaryDescriptionType type) {
  std::vector<TypeList> lists;
  for (const auto& description : descriptions) {
    // After this filter a description matches at most one of the two get_if calls below, so it
    // adds at most one list.
    if (description_type_of(description) != type) continue;
    if (const auto* credential = std::get_if<CredentialDescription>(&description)) lists.push_back(credential->credential_type);
    if (const auto* presentation = std::get_if<PresentationDescription>(&description)) {
      lists.push_back(presentation->presentation_type);
    }
  }
  std::ranges::sort(lists);
  return lists;
}

TEST(ContentSummary, ChatTextIsCutOnACharacterBoundary) {
  // 256 bytes is the longest text that is kept whole, with no dots added.
  const std::string exact(256, 'a');
  auto summary = ContentSummary::of(Chat{Header{Bytes(20, 1), 0}, exact, {}, {}});
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->descriptions.size(), 1u);
  EXPECT_EQ(std::get<ChatMessageDescription>(summary->descriptions[0]).message, exact);
  EXPECT_EQ(summary->id, Bytes(20, 1));
  EXPECT_EQ(summary->kind, SummaryKind::Chat);

  // One byte more, 257, is cut to the first 256 and then gets three dots, 259 bytes in all: the
  // limit applies to the text before the dots.
  summary = ContentSummary::of(Chat{{}, exact + "b", {}, {}});
  EXPECT_EQ(std::get<ChatMessageDescription>(summary->descriptions[0]).message, exact + "...");

  // "é" (two bytes) straddling bytes 256 and 257 is not split.
  const std::string straddling = std::string(255, 'a') + "\xc3\xa9" + "tail";
  // The text has 255 + 2 + 4 = 261 bytes. A cut at 256 would keep half of the two-byte character,
  // so it moves back to 255, and the result is 258 bytes with the dots.
  summary = ContentSummary::of(Chat{{}, straddling, {}, {}});
  EXPECT_EQ(std::get<ChatMessageDescription>(summary->descriptions[0]).message, std::string(255, 'a') + "...");

  // An empty text is no error: the summary exists but has no message description.
  summary = ContentSummary::of(Chat{{}, "", {}, {}});
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->descriptions.empty());

  // Descriptions come in a fixed order: message, reference, then attachment. The index checks
  // below rely on it.
  summary = ContentSummary::of(Chat{{}, "hi", bytes_of("ref"), {Object{bytes_of("id"), bytes_of("key"), "text/plain"}}});
  ASSERT_EQ(summary->descriptions.size(), 3u);
  EXPECT_EQ(std::get<ChatReferenceDescription>(summary->descriptions[1]).referencing, bytes_of("ref"));
  const auto& object = std::get<ChatAttachmentDescription>(summary->descriptions[2]).object;
  EXPECT_EQ(object.id, bytes_of("id"));
  EXPECT_EQ(object.key, bytes_of("key"));
  EXPECT_EQ(object.mime_type, "text/plain");
  EXPECT_TRUE(object.hash.empty());
  EXPECT_FALSE(object.data.has_value());
}

TEST(ContentSummary, CredentialTypesAreDistinctAndBadTextsShrinkTheSummary) {
  // Two of the three credentials have the same type list, so three credentials give two
  // descriptions.
  CredentialContent content{Header{Bytes(20, 3), 0},
                            {credential_json("EmailCredential"), credential_json("EmailCredential"),
                             credential_json("PhoneCredential")},
                            {presentation_json("Login")},
                            {}};
  auto summary = ContentSummary::of(content);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(sorted_types(summary->descriptions, SummaryDescriptionType::Credential),
            (std::vector<TypeList>{{"VerifiableCredential", "EmailCredential"},
                                   {"VerifiableCredential", "PhoneCredential"}}));
  EXPECT_EQ(sorted_types(summary->descriptions, SummaryDescriptionType::Presentation),
            (std::vector<TypeList>{{"VerifiablePresentation", "Login"}}));

  // One unreadable credential removes the descriptions of all four, not just its own. The
  // presentations are summarised separately and keep theirs, and the summary as a whole still
  // succeeds.
  content.credentials.push_back("{not json");
  summary = ContentSummary::of(content);
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(sorted_types(summary->descriptions, SummaryDescriptionType::Credential).empty());
  EXPECT_EQ(sorted_types(summary->descriptions, SummaryDescriptionType::Presentation).size(), 1u);

  // Decoding a list is all or nothing: the good texts on both sides of the bad one do not save it.
  auto decoded = credential::decode_credentials({credential_json("A"), "{not json", credential_json("B")});
  EXPECT_FALSE(decoded.has_value());
  // A response without presentations gives an empty list and not an error, so callers can tell
  // "none" from "unreadable".
  auto presentations = account_pairing_response_presentations(AccountPairingResponse{});
  ASSERT_TRUE(presentations.has_value());
  EXPECT_TRUE(presentations->empty());
  AccountPairingResponse response;
  // "[]" is valid JSON but not an object, so it cannot be a presentation, and the whole call fails
  // although the first text is readable.
  response.presentations = {presentation_json("A"), "[]"};
  EXPECT_FALSE(account_pairing_response_presentations(response).has_value());
}

TEST(ContentSummary, KindsWithFixedDescriptions) {
  // Even a request with no fields set gets one credential description, with an empty type list.
  auto summary = ContentSummary::of(CredentialVerificationRequest{});
  ASSERT_EQ(summary->descriptions.size(), 1u);
  EXPECT_TRUE(std::get<CredentialDescription>(summary->descriptions[0]).credential_type.empty());

  summary = ContentSummary::of(CredentialPresentationRequest{{}, {"P"}, {}, {}});
  EXPECT_EQ(std::get<PresentationDescription>(summary->descriptions[0]).presentation_type, TypeList{"P"});

  SigningPayload operation{SigningIdentityDocumentOperation{}};
  // The empty payload in the middle is passed over, so three payloads give two descriptions.
  summary = ContentSummary::of(SigningResponse{{}, {}, {}, {operation, SigningPayload{}, operation}, {}});
  EXPECT_EQ(summary->kind, SummaryKind::SigningResponse);
  EXPECT_EQ(summary->descriptions.size(), 2u);
  summary = ContentSummary::of(SigningRequest{{}, 0, {operation}});
  EXPECT_EQ(summary->kind, SummaryKind::SigningRequest);
  EXPECT_EQ(summary->descriptions.size(), 1u);
  // No presentations means no descriptions, but the kind is supported and `of` still returns a
  // summary, unlike the kinds in the loop below.
  EXPECT_TRUE(ContentSummary::of(CredentialPresentationResponse{})->descriptions.empty());

  // These kinds are refused with an error even when empty, so a caller must be ready for `of` to
  // fail on a well-formed content.
  for (const Content& unsupported : {Content(Receipt{}), Content(DiscoveryRequest{}), Content(DiscoveryResponse{}),
                                     Content(AccountPairingRequest{}), Content(AccountPairingResponse{})}) {
    auto result = ContentSummary::of(unsupported);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SdkErrorKind::MessageContentSummaryNotSupported);
  }
}

// ---- notifications ----------------------------------------------------------------------

struct Parties {
  keypair::SigningKeyPair sender = keypair::SigningKeyPair::generate();
  Bytes recipient = keypair::SigningKeyPair::generate().public_key;
};

// Builds a summary with seven descriptions, more than a chat would give, so that one round trip
// covers many types. In order they are message, reference, attachment, signature, asset,
// credential and presentation, at indexes 0 to 6; the tests use these positions.
Notification chat_notification(const Parties& parties) {
  Notification notification;
  notification.from_address = parties.sender.public_key;
  notification.to_address = parties.recipient;
  notification.summary = *ContentSummary::of(
      Chat{Header{Bytes(20, 9), 0}, "", bytes_of("ref"), {Object{bytes_of("id"), {}, "image/png"}}});
  // ContentSummary::of makes no description for an empty text, so the empty message is put in by
  // hand at the front. It tests that a description without content keeps its type on the wire.
  notification.summary.descriptions.insert(notification.summary.descriptions.begin(), ChatMessageDescription{""});
  notification.summary.descriptions.push_back(SignatureDescription{});
  crypto::aead::Object asset;
  asset.mime_type = "a/b";
  asset.id = bytes_of("asset");
  asset.key = Bytes{};
  notification.summary.descriptions.push_back(AssetDescription{asset});
  notification.summary.descriptions.push_back(CredentialDescription{{"VerifiableCredential", "X"}});
  notification.summary.descriptions.push_back(PresentationDescription{{}});
  return notification;
}

wire::Notification parse_notification(const Bytes& bytes) {
  wire::Notification notification;
  EXPECT_TRUE(notification.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return notification;
}

// Wraps a changed payload with a fresh signature, so that decode gets past the signature check and
// reaches the rule under test. Signing with a key other than the sender's gives a notification
// that must be refused.
Bytes resign(const wire::NotificationPayload& payload, const keypair::SigningKeyPair& signer) {
  // The same serialized bytes are signed and sent. Serializing twice would rely on protobuf giving
  // equal bytes both times, which it does not promise.
  const std::string payload_bytes = payload.SerializeAsString();
  const auto signature = *signer.sign(Bytes(payload_bytes.begin(), payload_bytes.end()));
  wire::Notification notification;
  notification.set_payload(payload_bytes);
  notification.set_authentication(std::string(signature.begin(), signature.end()));
  const std::string bytes = notification.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

TEST(Notification, EncodedNotificationDecodesToTheSameRecord) {
  Parties parties;
  const Notification sent = chat_notification(parties);
  auto bytes = sent.encode(parties.sender);
  ASSERT_TRUE(bytes.has_value());
  auto received = Notification::decode(*bytes);
  ASSERT_TRUE(received.has_value()) << received.error().name();
  EXPECT_EQ(received->from_address, sent.from_address);
  EXPECT_EQ(received->to_address, sent.to_address);
  EXPECT_EQ(received->summary.id, sent.summary.id);
  EXPECT_EQ(received->summary.kind, SummaryKind::Chat);
  ASSERT_EQ(received->summary.descriptions.size(), sent.summary.descriptions.size());
  // Compares just the type at each position; the values are checked one by one below, by index.
  for (std::size_t i = 0; i < sent.summary.descriptions.size(); ++i) {
    EXPECT_EQ(description_type_of(received->summary.descriptions[i]), description_type_of(sent.summary.descriptions[i]));
  }
  EXPECT_EQ(std::get<ChatMessageDescription>(received->summary.descriptions[0]).message, "");
  const auto& attachment = std::get<ChatAttachmentDescription>(received->summary.descriptions[2]).object;
  EXPECT_EQ(attachment.id, bytes_of("id"));
  EXPECT_EQ(attachment.key, Bytes{});
  EXPECT_EQ(attachment.mime_type, "image/png");
  EXPECT_FALSE(attachment.data.has_value());
  EXPECT_EQ(std::get<AssetDescription>(received->summary.descriptions[4]).object.id, bytes_of("asset"));
  EXPECT_EQ(std::get<CredentialDescription>(received->summary.descriptions[5]).credential_type,
            (TypeList{"VerifiableCredential", "X"}));

  // The wire form: no version, a 64-byte signature, an empty signature member, an empty
  // chat message member.
  const auto notification = parse_notification(*bytes);
  // A protobuf tag is the field number times 8 plus the wire type: 2 * 8 + 2 = 0x12, field 2 with
  // a length. Finding it in first place shows that no lower field was written before it.
  EXPECT_EQ(bytes->front(), 0x12);
  EXPECT_EQ(notification.authentication().size(), 64u);
  wire::NotificationPayload payload;
  ASSERT_TRUE(payload.ParseFromString(notification.payload()));
  EXPECT_EQ(payload.content_summary().descriptions(0).chat_message().ByteSizeLong(), 0u);
  // Presence is checked apart from size, because a member that was never set would also report 0
  // bytes.
  EXPECT_TRUE(payload.content_summary().descriptions(3).has_signature());
  EXPECT_EQ(payload.content_summary().descriptions(3).signature().ByteSizeLong(), 0u);
}

TEST(Notification, SummaryKindsOnTheWire) {
  Parties parties;
  Notification notification = chat_notification(parties);
  // Introduction can be encoded but not decoded, so here the refusal comes from the receiving
  // side. The kinds in the loop below are already refused by encode.
  notification.summary.kind = SummaryKind::Introduction;
  auto bytes = notification.encode(parties.sender);
  ASSERT_TRUE(bytes.has_value());
  auto decoded = Notification::decode(*bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), SdkErrorKind::MessageContentNotSupported);

  for (SummaryKind kind : {SummaryKind::Receipt, SummaryKind::DiscoveryRequest, SummaryKind::AccountPairingResponse}) {
    notification.summary.kind = kind;
    auto refused = notification.encode(parties.sender);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SdkErrorKind::MessageContentNotSupported);
  }

  // Custom is written as summary type 0, the protobuf default.
  notification.summary.kind = SummaryKind::Custom;
  bytes = notification.encode(parties.sender);
  wire::NotificationPayload payload;
  ASSERT_TRUE(payload.ParseFromString(parse_notification(*bytes).payload()));
  EXPECT_EQ(payload.content_summary().summary_type(), 0);
  // Numbers without a kind of their own, even a negative one, are read as Custom rather than
  // refused. The payload has to be signed again after each change, or the signature check would
  // fail first.
  for (int type : {0, 10, -1}) {
    payload.mutable_content_summary()->set_summary_type(static_cast<wire::ContentSummaryType>(type));
    auto custom = Notification::decode(resign(payload, parties.sender));
    ASSERT_TRUE(custom.has_value()) << type;
    EXPECT_EQ(custom->summary.kind, SummaryKind::Custom);
    EXPECT_EQ(interface_content_type_of(custom->summary.kind), 1u);
  }
}

TEST(Notification, TamperingAndBadAddressesAreRefused) {
  Parties parties;
  const Bytes good = *chat_notification(parties).encode(parties.sender);
  const auto notification = parse_notification(good);
  wire::NotificationPayload payload;
  ASSERT_TRUE(payload.ParseFromString(notification.payload()));

  // Joins payload bytes and signature bytes as given, with no signing, so a case can break one and
  // keep the other.
  auto with = [&](std::string payload_bytes, std::string authentication) {
    wire::Notification changed;
    changed.set_payload(std::move(payload_bytes));
    changed.set_authentication(std::move(authentication));
    const std::string bytes = changed.SerializeAsString();
    return Bytes(bytes.begin(), bytes.end());
  };
  // Byte 0 of the payload is the tag and byte 1 the length of the 33-byte to_address, which fills
  // bytes 2 to 34. Index 5 therefore changes the address and leaves the structure readable.
  std::string flipped_payload = notification.payload();
  flipped_payload[5] ^= 1;  // inside to_address: still well-formed, no longer what was signed
  std::string flipped_signature = notification.authentication();
  flipped_signature[10] ^= 1;

  // Applies the change to a copy, so each case starts from the same good payload.
  auto payload_with = [&](auto change) {
    wire::NotificationPayload copy = payload;
    change(copy);
    return copy;
  };
  // Only the first byte differs from the sender's key. The length stays 33, so the case passes the
  // length check and ends as a failed authentication.
  const Bytes other_type_key = [&] {
    Bytes key = parties.sender.public_key;
    key[0] = 1;
    return key;
  }();

  struct Case {
    const char* name;
    Bytes bytes;
    SdkErrorKind error;
  };
  // Cases for later checks are signed again, so that the signature is not what fails. Some also
  // fix the order of checks: the 34-byte sender has an empty signature yet gives the length error,
  // and an unreadable payload is reported as bad encoding although its signature does not fit.
  // Bytes 0x12 0x05 announce a field of 5 bytes and then end.
  const Case cases[] = {
      {"payload byte changed", with(flipped_payload, notification.authentication()), SdkErrorKind::MessageAuthenticationFailed},
      {"signature byte changed", with(notification.payload(), flipped_signature), SdkErrorKind::MessageAuthenticationFailed},
      {"signature of 63 bytes", with(notification.payload(), notification.authentication().substr(0, 63)),
       SdkErrorKind::MessageAuthenticationFailed},
      {"signed by another key", resign(payload, keypair::SigningKeyPair::generate()),
       SdkErrorKind::MessageAuthenticationFailed},
      {"sender key of another type",
       resign(payload_with([&](auto& p) { p.set_from_address(std::string(other_type_key.begin(), other_type_key.end())); }),
              parties.sender),
       SdkErrorKind::MessageAuthenticationFailed},
      {"recipient of 32 bytes", resign(payload_with([](auto& p) { p.set_to_address(std::string(32, '\0')); }), parties.sender),
       SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"recipient of 34 bytes", resign(payload_with([](auto& p) { p.set_to_address(std::string(34, '\0')); }), parties.sender),
       SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"sender of 34 bytes, unsigned",
       with(payload_with([&](auto& p) { p.set_from_address(p.from_address() + "x"); }).SerializeAsString(), ""),
       SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"no summary, valid signature", resign(payload_with([](auto& p) { p.clear_content_summary(); }), parties.sender),
       SdkErrorKind::MessageContentMissing},
      {"not protobuf", Bytes{0x12, 0x05}, SdkErrorKind::MessageEncodingInvalid},
      {"payload not protobuf", with(std::string("\x0a\x05", 2), notification.authentication()),
       SdkErrorKind::MessageEncodingInvalid},
  };
  for (const auto& test_case : cases) {
    // Adds the case name to failures inside the loop, including the ASSERT that ends the test.
    SCOPED_TRACE(test_case.name);
    auto result = Notification::decode(test_case.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), test_case.error) << result.error().name();
  }

  // Throws away the lines logged by the cases above. If nothing has used LogCapture yet, this call
  // also installs it, so it must come before the decodes.
  LogCapture::instance().take();
  (void)Notification::decode(Bytes{0x12, 0x05});
  (void)Notification::decode(with(std::string("\x0a\x05", 2), ""));
  // Two failed decodes must give exactly two lines. The second has an empty signature but still
  // logs the payload error, as the payload is parsed before the signature is checked.
  auto lines = LogCapture::instance().take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "vumo_sdk::event::notification");
  EXPECT_EQ(lines[0].text,
            "received invalid protobuf notification: failed to decode Protobuf message: Notification.payload: buffer "
            "underflow");
  // The field named in the text tells the layers apart: Notification.payload for the outer
  // message, NotificationPayload.to_address for the inner one.
  EXPECT_EQ(lines[1].text,
            "received invalid protobuf content payload: failed to decode Protobuf message: "
            "NotificationPayload.to_address: buffer underflow");
}

}  // namespace
}  // namespace vumo::core::message
