// The presentation builder, the readers of signed presentations and the presentation list
// conversions, through the real libvumo.so. Presentations here are read from JSON by the
// interface, with proofs that only look real.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "credential_fixtures.hpp"

namespace vumo::binding::credential {
namespace {

using namespace testing_fixtures;
using nlohmann::json;

// One address serves as subject, issuer and signer. The given type goes last, so tests can
// recognise a credential by the back of its type list.
json emailCredentialJson(const std::string& subject, const std::string& type = "EmailCredential") {
  return credentialJson({"VerifiableCredential", type}, {{"id", subject}, {"emailAddress", "ada@example.org"}},
                        subject, "2025-06-01T00:00:00Z", "2025-06-01T00:00:05Z", subject);
}

// Works like a checklist: each case applies its setters to a new builder and compares the status
// from Finish. With nothing set, the missing type is reported before the missing holder.
// Credentials are optional, so leaving them out still succeeds.
TEST(PresentationBuilder, FinishNamesTheFirstMissingField) {
  const Address holder = AddressKey(keyOf(0x01));
  const std::vector<std::string> types{"VerifiablePresentation", "LivenessPresentation"};
  using Fill = std::function<void(PresentationBuilder&)>;
  const Fill withTypes = [&](PresentationBuilder& b) { b.PresentationType(types); };
  const Fill withHolder = [&](PresentationBuilder& b) { b.Holder(holder); };
  // The decoded credential is a temporary that is gone when this setter returns, long before
  // Finish runs.
  const Fill withCredential = [&](PresentationBuilder& b) {
    b.CredentialAdd(decodeCredential(emailCredentialJson(holder.String())));
  };
  struct Case {
    const char* name;
    std::vector<Fill> fills;
    vumo_status expected;
  };
  const Case cases[] = {
      {"complete", {withTypes, withHolder, withCredential}, STATUS_OK},
      {"no credentials", {withTypes, withHolder}, STATUS_OK},
      {"no types", {withHolder, withCredential}, STATUS_PRESENTATION_TYPE_MISSING},
      {"no holder", {withTypes, withCredential}, STATUS_PRESENTATION_HOLDER_MISSING},
      {"nothing", {}, STATUS_PRESENTATION_TYPE_MISSING},
  };
  // The case's name is attached to failures, and a failed ASSERT ends the test without running the
  // remaining cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresentationBuilder builder = NewPresentation();
    for (const Fill& fill : c.fills) fill(builder);
    const Result<Presentation> first = builder.Finish();
    if (c.expected == STATUS_OK) {
      ASSERT_TRUE(first.has_value()) << first.error().Message();
      // A second Finish must succeed too, so the first may not use up what the builder holds.
      EXPECT_TRUE(builder.Finish().has_value());
    } else {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().Status(), static_cast<std::uint32_t>(c.expected));
    }
  }
}

// Guards the lifetime rule of CredentialAdd: a caller may drop a credential as soon as it has been
// added. The type list ends with the inner block as well.
TEST(PresentationBuilder, KeepsItsOwnCopiesOfTheCredentials) {
  const Address holder = AddressKey(keyOf(0x01));
  PresentationBuilder builder = NewPresentation();
  {
    const VerifiableCredential credential = decodeCredential(emailCredentialJson(holder.String()));
    const std::vector<std::string> types{"VerifiablePresentation"};
    // Adding the same credential twice is allowed and does not make Finish fail.
    builder.PresentationType(types).Holder(holder).CredentialAdd(credential).CredentialAdd(credential);
  }
  // The credential object is gone; the builder still finishes with its copies.
  EXPECT_TRUE(builder.Finish().has_value());
}

// The two embedded credentials share all their values except the last type, so only that type can
// show whether their order was kept.
TEST(VerifiablePresentation, ReadsTypesHolderAndCredentialsInOrder) {
  const std::string holderText = AddressKey(keyOf(0x07)).String();
  const VerifiablePresentation presentation = decodePresentation(
      presentationJson({"VerifiablePresentation", "LivenessPresentation"}, holderText,
                       {emailCredentialJson(holderText, "EmailCredential"),
                        emailCredentialJson(holderText, "LivenessCredential")}));

  EXPECT_EQ(presentation.PresentationType(),
            (std::vector<std::string>{"VerifiablePresentation", "LivenessPresentation"}));
  const std::optional<Address> holder = presentation.Holder();
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->String(), holderText);

  // The embedded credentials come back as full wrappers, so the usual credential readers work on
  // them, as the claim lookup below shows.
  const std::vector<VerifiableCredential> credentials = presentation.Credentials();
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials[0].CredentialType().back(), "EmailCredential");
  EXPECT_EQ(credentials[1].CredentialType().back(), "LivenessCredential");
  EXPECT_EQ(credentials[1].CredentialSubjectClaim("emailAddress"), "ada@example.org");

  const Result<Bytes> encoded = presentation.Encode();
  ASSERT_TRUE(encoded.has_value());
  // Parsing the encoded bytes checks the fields by name and leaves the layout of the JSON open.
  const json reread = json::parse(encoded->begin(), encoded->end());
  EXPECT_EQ(reread["holder"], holderText);
  EXPECT_EQ(reread["verifiableCredential"].size(), 2u);

  const Outcome validated = presentation.Validate();
  // Decoding accepted the made-up proof, but Validate must not. The ASSERT also guards the call to
  // error(), which needs a failed outcome.
  ASSERT_FALSE(validated.has_value());
  EXPECT_TRUE(validated.error().IsStatus());
}

// The empty braces give an empty JSON array of credentials, which reads back as an empty vector.
// "someone" is not an address, so the holder is absent although decoding itself succeeds.
TEST(VerifiablePresentation, NoCredentialsAndAnUnreadableHolder) {
  const VerifiablePresentation presentation =
      decodePresentation(presentationJson({"VerifiablePresentation"}, "someone", {}));
  EXPECT_TRUE(presentation.Credentials().empty());
  EXPECT_FALSE(presentation.Holder().has_value());
}

TEST(PresentationList, ConvertsBothWaysInOrder) {
  const std::string holderText = AddressKey(keyOf(0x07)).String();
  std::vector<VerifiablePresentation> presentations;
  // Only the last type differs between the two, and it is used below to check the order.
  for (const char* type : {"FirstPresentation", "SecondPresentation"}) {
    presentations.push_back(
        decodePresentation(presentationJson({"VerifiablePresentation", type}, holderText, {})));
  }
  // No presentations still make a real collection, of length 0, while null is accepted only when
  // reading.
  const auto empty = toVerifiablePresentationCollection({});
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(vumo_collection_verifiable_presentation_len(empty.get()), 0u);
  EXPECT_TRUE(fromVerifiablePresentationCollection(empty.get()).empty());
  EXPECT_TRUE(fromVerifiablePresentationCollection(nullptr).empty());

  const auto collection = toVerifiablePresentationCollection(presentations);
  presentations.clear();  // the collection holds copies
  // The originals are already destroyed here, so these values can only come from what the
  // collection kept.
  const std::vector<VerifiablePresentation> back = fromVerifiablePresentationCollection(collection.get());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].PresentationType().back(), "FirstPresentation");
  EXPECT_EQ(back[1].PresentationType().back(), "SecondPresentation");
  // Reading wraps the elements without taking them out, so the count is still 2.
  EXPECT_EQ(vumo_collection_verifiable_presentation_len(collection.get()), 2u);
}

}  // namespace
}  // namespace vumo::binding::credential
