// Builders of new contents: what finish takes from the builder, what it refuses, and that
// the builder stays as it was.

#include <gtest/gtest.h>

#include "message/builders.hpp"

namespace vumo::core::message {
namespace {

constexpr std::int64_t kNow = 1750000000;

// An object with both id and key set, which the builders require of attachments and assets. The
// seed fills both, so objects made with different seeds can be told apart.
crypto::aead::Object uploaded(std::uint8_t seed) {
  crypto::aead::Object object;
  object.mime_type = "image/png";
  object.id = Bytes(32, seed);
  object.key = Bytes(44, seed);
  object.data = Bytes{1, 2, 3};
  return object;
}

TEST(MessageContentBuilders, FinishMakesANewHeaderEachTimeAndLeavesTheBuilderAsItWas) {
  ChatBuilder builder;
  builder.message = "hello";
  builder.reference = Bytes(20, 9);
  builder.attachments = {uploaded(1)};
  // A copy taken before finish, to compare with the builder's attachments afterwards.
  const auto before = builder.attachments;

  auto first = builder.finish(kNow);
  auto second = builder.finish(kNow + 1);
  ASSERT_TRUE(first && second);
  const auto* chat = first->get_if<Chat>();
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->header.id.size(), kContentIdSize);
  EXPECT_EQ(chat->header.issued, kNow);
  EXPECT_NE(chat->header.id, second->get_if<Chat>()->header.id);
  EXPECT_EQ(chat->referencing, Bytes(20, 9));
  // The content keeps the id, key and mime type of an attachment; the three data bytes aren't part
  // of it.
  EXPECT_EQ(chat->attachments, (std::vector<Object>{Object{Bytes(32, 1), Bytes(44, 1), "image/png"}}));
  EXPECT_EQ(builder.message, "hello");
  EXPECT_EQ(builder.attachments.size(), before.size());
  EXPECT_EQ(builder.attachments[0].data, before[0].data);
}

TEST(MessageContentBuilders, ResponsePartsAreCheckedBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::optional<Bytes> response_to;
    std::optional<ResponseStatus> status;
    std::optional<SdkErrorKind> expected;
  };
  // An Unknown status is refused just like an absent one, and a missing response_to is reported
  // ahead of a missing status. An empty expected means that the response parts are complete.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, SdkErrorKind::MessageResponseResponseToMissing},
      {"status without response_to", std::nullopt, ResponseStatus::Ok, SdkErrorKind::MessageResponseResponseToMissing},
      {"no status", Bytes(20, 1), std::nullopt, SdkErrorKind::MessageResponseStatusMissing},
      {"unknown status", Bytes(20, 1), ResponseStatus::Unknown, SdkErrorKind::MessageResponseStatusMissing},
      {"both", Bytes(20, 1), ResponseStatus::Created, std::nullopt},
  };
  for (const auto& c : cases) {
    // The pairing response lacks everything else too: the response parts still come first.
    AccountPairingResponseBuilder builder;
    builder.response.response_to = c.response_to;
    builder.response.status = c.status;
    auto made = builder.finish(kNow);
    ASSERT_FALSE(made) << c.name;
    // With complete response parts the pairing response gets past that check and stops at its next
    // missing part, the document address.
    EXPECT_EQ(made.error().kind(), c.expected.value_or(SdkErrorKind::MessageDocumentAddressMissing)) << c.name;

    // A discovery response needs nothing beyond the response parts, so the same parts that merely
    // move the pairing error along make this one succeed.
    DiscoveryResponseBuilder discovery;
    discovery.response = builder.response;
    auto response = discovery.finish(kNow);
    EXPECT_EQ(response.has_value(), !c.expected.has_value()) << c.name;
    if (response) {
      const auto& header = response->get_if<DiscoveryResponse>()->header;
      EXPECT_EQ(header.status, 2) << "the wire form is the status minus one";
      EXPECT_EQ(header.response_to, Bytes(20, 1));
      EXPECT_EQ(header.error_message, "");
    }
  }
}

TEST(MessageContentBuilders, EachKindRefusesItsMissingPartsInOrder) {
  // A default object has no id, while keyless has an id but no key, so the two lead to different
  // errors.
  crypto::aead::Object never_uploaded;
  auto keyless = uploaded(2);
  keyless.key.reset();
  ResponseParts answered{Bytes(20, 1), std::nullopt, ResponseStatus::Ok};

  AccountPairingResponseBuilder pairing;
  pairing.response = answered;
  pairing.document_address = Bytes(33, 3);
  pairing.assets = {never_uploaded};
  SigningResponseBuilder signing;
  signing.response = answered;
  IntroductionBuilder introduction;
  // The asset is bad as well, yet the missing document address must be the error reported.
  introduction.assets = {never_uploaded};
  CredentialContentBuilder credential;
  // The faulty asset stands second, so the check has to go past the first one.
  credential.assets = {uploaded(1), keyless};
  ChatBuilder chat;

  // Each finish runs while this list is being built, so changing a builder afterwards doesn't
  // alter the stored results.
  const std::vector<std::pair<Result<Content>, SdkErrorKind>> cases = {
      {chat.finish(kNow), SdkErrorKind::MessageContentMissing},
      {introduction.finish(kNow), SdkErrorKind::MessageDocumentAddressMissing},
      {credential.finish(kNow), SdkErrorKind::ObjectKeyMissing},
      {pairing.finish(kNow), SdkErrorKind::ObjectIdMissing},
      {signing.finish(kNow), SdkErrorKind::MessageResponseSignatureMissing},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_FALSE(cases[i].first) << i;
    EXPECT_EQ(cases[i].first.error().kind(), cases[i].second) << i;
  }
  // The address is set and the bad asset is now gone, so the missing operation comes to light.
  // Assets are therefore checked before the operation, and the builder can be used again after a
  // refusal.
  pairing.assets.clear();
  ASSERT_FALSE(pairing.finish(kNow));
  EXPECT_EQ(pairing.finish(kNow).error().kind(), SdkErrorKind::HashgraphOperationMissing);
  // These two kinds have no required parts, so an untouched builder already finishes.
  EXPECT_TRUE(ReceiptBuilder{}.finish(kNow));
  EXPECT_TRUE(SigningRequestBuilder{}.finish(kNow));
}

}  // namespace
}  // namespace vumo::core::message
