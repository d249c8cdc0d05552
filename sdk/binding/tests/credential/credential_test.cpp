// Addresses, the credential builder, the readers of signed credentials and the type list
// conversions, through the real libvumo.so. Signed credentials here are read from JSON by the
// interface; their signatures are fake, so only the readers are trusted, not Validate.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "credential_fixtures.hpp"

namespace vumo::binding::credential {
namespace {

using namespace std::chrono;
using namespace testing_fixtures;
using nlohmann::json;

// The document and the signing key differ so that mixing them up would fail. For a key address
// GetAddress and SigningKey give the same key; for an ixom address GetAddress gives the document,
// and SigningKey the key after the "#", if there is one.
TEST(CredentialAddress, KeyAndDocumentMethodsReadBack) {
  const signing::PublicKey document = keyOf(0x11);
  const signing::PublicKey key = keyOf(0x22);

  const Address byKey = AddressKey(key);
  EXPECT_EQ(byKey.Method(), MethodKey);
  EXPECT_TRUE(byKey.GetAddress().Matches(key));
  ASSERT_TRUE(byKey.SigningKey().has_value());
  EXPECT_TRUE(byKey.SigningKey()->Matches(key));
  const std::string keyText = byKey.String();
  EXPECT_TRUE(keyText.starts_with("did:key:z")) << keyText;
  // The interface reads the text back as the same key.
  const Address reread = decodeAddress(keyText);
  EXPECT_EQ(reread.Method(), MethodKey);
  EXPECT_TRUE(reread.GetAddress().Matches(key));

  // Ixom addresses are made straight through the interface and then wrapped, with the document
  // first and the signing key second.
  const Address withKey = newAddress(vumo_credential_address_ixom_with_key(document.native(), key.native()));
  EXPECT_EQ(withKey.Method(), MethodIxom);
  EXPECT_TRUE(withKey.GetAddress().Matches(document));
  ASSERT_TRUE(withKey.SigningKey().has_value());
  EXPECT_TRUE(withKey.SigningKey()->Matches(key));
  const std::string withKeyText = withKey.String();
  EXPECT_EQ(withKeyText, "did:ixom:" + document.String() + "#" + key.String());
  // A single "#" means that neither key's text contains one, so the document and the key can be
  // split apart without doubt.
  EXPECT_EQ(std::count(withKeyText.begin(), withKeyText.end(), '#'), 1);

  const Address documentOnly = newAddress(vumo_credential_address_ixom(document.native()));
  EXPECT_EQ(documentOnly.Method(), MethodIxom);
  EXPECT_TRUE(documentOnly.GetAddress().Matches(document));
  EXPECT_FALSE(documentOnly.SigningKey().has_value());
  EXPECT_EQ(documentOnly.String(), "did:ixom:" + document.String());
}

// Making the key and the address both succeed here; the missing form shows up only as an empty
// text from String, not as an error.
TEST(CredentialAddress, AKeyThatIsNoSigningKeyHasNoText) {
  // A key whose type byte says exchange has no "did:key" form.
  EXPECT_EQ(AddressKey(keyOf(0x33, 1)).String(), "");
}

// Runs a table of setter lists, each on a new builder, and compares the status that Finish gives.
// Apart from the complete case and the two about an "id" claim, a case leaves out exactly one
// setter, so the status must name that field.
TEST(CredentialBuilder, FinishNamesTheFirstMissingField) {
  const Address subject = AddressKey(keyOf(0x01));
  const Address issuer = AddressKey(keyOf(0x02));
  // Built from the same bytes as the issuer's key, so the credential is signed by its own issuer.
  const signing::PublicKey signer = keyOf(0x02);
  const std::vector<std::string> types{"VerifiableCredential", "EmailCredential"};
  const TimePoint now = sys_days{2025y / 6 / 1};
  using Fill = std::function<void(CredentialBuilder&)>;
  // The setters capture the locals above by reference, which holds because the cases run before
  // this scope ends.
  const Fill withTypes = [&](CredentialBuilder& b) { b.CredentialType(types); };
  const Fill withSubject = [&](CredentialBuilder& b) { b.CredentialSubject(subject); };
  const Fill withIssuer = [&](CredentialBuilder& b) { b.Issuer(issuer); };
  const Fill withValidFrom = [&](CredentialBuilder& b) { b.ValidFrom(now); };
  const Fill withSigner = [&](CredentialBuilder& b) { b.SignWith(signer, now); };
  struct Case {
    const char* name;
    std::vector<Fill> fills;
    vumo_status expected;
  };
  // The two "id" cases differ in how the claim arrives. Merged as part of a JSON object, it leaves
  // the subject missing; set as a single text claim, it counts as the subject and Finish succeeds.
  const Case cases[] = {
      {"complete", {withTypes, withSubject, withIssuer, withValidFrom, withSigner}, STATUS_OK},
      {"no types (the context is preset)", {withSubject, withIssuer, withValidFrom, withSigner},
       STATUS_CREDENTIAL_TYPE_MISSING},
      {"no subject", {withTypes, withIssuer, withValidFrom, withSigner}, STATUS_CREDENTIAL_SUBJECT_MISSING},
      {"an \"id\" among merged claims is not a subject",
       {withTypes, [&](CredentialBuilder& b) { b.CredentialSubjectClaims({{"id", subject.String()}}); }, withIssuer,
        withValidFrom, withSigner},
       STATUS_CREDENTIAL_SUBJECT_MISSING},
      {"a text claim \"id\" is the subject",
       {withTypes, [&](CredentialBuilder& b) { b.CredentialSubjectClaim("id", subject.String()); }, withIssuer,
        withValidFrom, withSigner},
       STATUS_OK},
      {"no issuer", {withTypes, withSubject, withValidFrom, withSigner}, STATUS_CREDENTIAL_ISSUER_MISSING},
      {"no valid-from time", {withTypes, withSubject, withIssuer, withSigner}, STATUS_CREDENTIAL_VALID_FROM_MISSING},
      {"no signer", {withTypes, withSubject, withIssuer, withValidFrom}, STATUS_CREDENTIAL_SIGNER_MISSING},
  };
  // The trace puts the case's name into failure messages. A failed ASSERT leaves the whole test,
  // so the cases after it do not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialBuilder builder = NewCredential();
    for (const Fill& fill : c.fills) fill(builder);
    const Result<Credential> first = builder.Finish();
    if (c.expected == STATUS_OK) {
      ASSERT_TRUE(first.has_value()) << first.error().Message();
      // Finishing leaves the builder as it was: it finishes again into a new credential.
      const Result<Credential> second = builder.Finish();
      ASSERT_TRUE(second.has_value());
      // Both results are still alive here, so different pointers mean two separate objects and not
      // one address used twice.
      EXPECT_NE(credentialPtr(*first), credentialPtr(*second));
    } else {
      ASSERT_FALSE(first.has_value());
      // The wrapper keeps the status as a 32-bit number, hence the cast from the C enum.
      EXPECT_EQ(first.error().Status(), static_cast<std::uint32_t>(c.expected));
      // The message must be the interface's own text for that status, not wording added by the
      // binding.
      EXPECT_EQ(first.error().Message(), vumo_status_message(c.expected));
    }
  }
}

// Setters return the builder they were called on, so chained calls and separate statements act on
// one object. If one returned a copy, the address check would fail and the later settings would be
// lost to the named builder. Merging an empty claims object must also be harmless.
TEST(CredentialBuilder, SettersChainOnOneBuilder) {
  CredentialBuilder builder = NewCredential();
  const std::vector<std::string> types{"VerifiableCredential", "EmailCredential"};
  // The addresses and keys passed here are temporaries that end with this statement, so the
  // builder may not depend on them when Finish runs below.
  CredentialBuilder& chained = builder.CredentialType(types)
                                   .CredentialSubject(AddressKey(keyOf(0x01)))
                                   .CredentialSubjectClaim("emailAddress", "ada@example.org")
                                   .CredentialSubjectClaims({})
                                   .Issuer(AddressKey(keyOf(0x02)))
                                   .ValidFrom(system_clock::now())
                                   .SignWith(keyOf(0x02), system_clock::now());
  EXPECT_EQ(&chained, &builder);
  EXPECT_TRUE(builder.Finish().has_value());
}

// The subject is an ixom address without a key and the issuer is a key address, so both address
// methods are read from one credential. The claims mix text, a number, a nested object, an array,
// a boolean and null to show what each reader makes of them.
TEST(VerifiableCredential, ReadsTypesAddressesClaimsAndTimes) {
  const signing::PublicKey document = keyOf(0x44);
  const signing::PublicKey issuerKey = keyOf(0x55);
  const std::string subjectText = "did:ixom:" + document.String();
  // Used both as the issuer and as the proof's verification method, which is why Signer must give
  // this same text below.
  const std::string issuerText = AddressKey(issuerKey).String();
  const VerifiableCredential credential = decodeCredential(credentialJson(
      {"VerifiableCredential", "EmailCredential"},
      {{"id", subjectText},
       {"emailAddress", "ada@example.org"},
       {"age", 36},
       {"profile", {{"scores", {1, 2.5}}, {"verified", true}, {"nickname", nullptr}}}},
      issuerText, "2025-06-01T12:30:00Z", "2025-06-01T12:30:05Z", issuerText));

  EXPECT_EQ(credential.CredentialType(), (std::vector<std::string>{"VerifiableCredential", "EmailCredential"}));

  const std::optional<Address> subject = credential.CredentialSubject();
  ASSERT_TRUE(subject.has_value());
  EXPECT_EQ(subject->Method(), MethodIxom);
  EXPECT_TRUE(subject->GetAddress().Matches(document));
  EXPECT_FALSE(subject->SigningKey().has_value());

  const std::optional<Address> issuer = credential.Issuer();
  ASSERT_TRUE(issuer.has_value());
  EXPECT_EQ(issuer->Method(), MethodKey);
  EXPECT_EQ(issuer->String(), issuerText);

  // The single-claim reader gives text only. A number, an object and a missing name all come back
  // as nullopt, so a caller cannot tell them apart here and needs CredentialSubjectClaims for
  // that.
  EXPECT_EQ(credential.CredentialSubjectClaim("emailAddress"), "ada@example.org");
  EXPECT_EQ(credential.CredentialSubjectClaim("age"), std::nullopt);  // a number is no text
  EXPECT_EQ(credential.CredentialSubjectClaim("profile"), std::nullopt);
  EXPECT_EQ(credential.CredentialSubjectClaim("missing"), std::nullopt);
  // The view covers 21 bytes: 12 for the name, a NUL, 7 for "ignored" and the literal's closing
  // NUL. The name ends at the first NUL, so the lookup still finds emailAddress.
  EXPECT_EQ(credential.CredentialSubjectClaim(std::string_view("emailAddress\0ignored", 21)), "ada@example.org");

  const Result<Claims> claims = credential.CredentialSubjectClaims();
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  // Four claims, because the subject's "id" is counted along with the three others.
  EXPECT_EQ(claims->size(), 4u);
  EXPECT_EQ(claims->at("id"), subjectText);
  EXPECT_EQ(claims->at("emailAddress"), "ada@example.org");
  // The integer 36 comes back as the floating-point 36.0. The type is checked on its own because
  // get<double> would convert an integer as well, and the value check alone would not notice a
  // change.
  ASSERT_TRUE(claims->at("age").is_number_float());
  EXPECT_EQ(claims->at("age").get<double>(), 36.0);
  const json& profile = claims->at("profile");
  // The object check has to stop the test on failure, since operator[] on a const JSON value must
  // not be used with a key that is absent.
  ASSERT_TRUE(profile.is_object());
  ASSERT_TRUE(profile["scores"][0].is_number_float());
  EXPECT_EQ(profile["scores"][0].get<double>(), 1.0);
  EXPECT_EQ(profile["scores"][1].get<double>(), 2.5);
  EXPECT_EQ(profile["verified"], true);
  EXPECT_TRUE(profile["nickname"].is_null());

  // ValidFrom comes from the credential and Created from its proof. The five seconds between them
  // would reveal a reader that took the wrong field.
  EXPECT_EQ(credential.ValidFrom(), sys_days{2025y / 6 / 1} + 12h + 30min);
  EXPECT_EQ(credential.Created(), sys_days{2025y / 6 / 1} + 12h + 30min + 5s);

  const Result<Address> signer = credential.Signer();
  ASSERT_TRUE(signer.has_value()) << signer.error().Message();
  EXPECT_EQ(signer->String(), issuerText);

  const Result<Bytes> encoded = credential.Encode();
  ASSERT_TRUE(encoded.has_value());
  // Encode gives JSON bytes, so the result is parsed and compared by field, which does not depend
  // on key order or spacing.
  const json reread = json::parse(encoded->begin(), encoded->end());
  EXPECT_EQ(reread["credentialSubject"]["emailAddress"], "ada@example.org");
  EXPECT_EQ(reread["issuer"], issuerText);

  // The proof's signature is not a real one.
  const Outcome validated = credential.Validate();
  // The outcome must be known to have failed before error() may be read. No particular status is
  // demanded, only one that is not zero.
  ASSERT_FALSE(validated.has_value());
  EXPECT_TRUE(validated.error().IsStatus());
  EXPECT_NE(validated.error().Status(), 0u);
}

// Decoding accepts texts that are neither addresses nor times; the trouble shows only when a
// reader is called. Each kind of reader reports it differently: addresses are absent, times are
// zero and Signer returns an error.
TEST(VerifiableCredential, UnreadableValuesAreAbsentOrErrors) {
  const VerifiableCredential credential = decodeCredential(
      credentialJson({"VerifiableCredential"}, {{"id", "mailto:ada@example.org"}}, "an issuer", "", "", "no method"));
  EXPECT_FALSE(credential.CredentialSubject().has_value());
  EXPECT_FALSE(credential.Issuer().has_value());
  // An empty time reads as zero seconds, 1970-01-01T00:00:00, so a caller cannot tell an
  // unreadable time from that real moment.
  EXPECT_EQ(credential.ValidFrom(), sys_seconds{});
  EXPECT_EQ(credential.Created(), sys_seconds{});
  const Result<Address> signer = credential.Signer();
  ASSERT_FALSE(signer.has_value());
  EXPECT_TRUE(signer.error().IsStatus());
  EXPECT_NE(signer.error().Status(), 0u);
}

// The same conversions for both kinds of type list.
template <class Collection>
struct TypeList {
  // Makes an owned collection from texts; the owner destroys it when it goes out of scope.
  std::function<internal::CollectionOwner<Collection>(std::span<const std::string>)> to;
  // Takes a plain pointer that it does not own, and null is a permitted argument.
  std::function<std::vector<std::string>(const Collection*)> from;
  // The interface's own count, so that the length check does not rely on the conversion under
  // test.
  std::size_t (*length)(const Collection*);
};

// A failed ASSERT returns from this function only, so the caller still goes on to check the other
// kind of list.
template <class Collection>
void checkTypeList(const TypeList<Collection>& list) {
  // An empty list must become a real collection of length 0 and not null, while in the other
  // direction both an empty collection and null read as no texts.
  const auto empty = list.to(std::vector<std::string>{});
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(list.length(empty.get()), 0u);
  EXPECT_TRUE(list.from(empty.get()).empty());
  EXPECT_TRUE(list.from(nullptr).empty());

  // The explicit length of 13 keeps the NUL and the tail in the string: 8 for "Specific", 1 for
  // the NUL and 4 for "Tail". Without it the string would stop at the NUL and the case would test
  // nothing.
  const std::vector<std::string> given{"Verifiable", std::string("Specific\0Tail", 13), "Last"};
  const auto made = list.to(given);
  // A NUL inside a text ends it where the interface reads it.
  EXPECT_EQ(list.from(made.get()), (std::vector<std::string>{"Verifiable", "Specific", "Last"}));
}

TEST(TypeLists, ConvertBothWaysInOrder) {
  {
    // Each trace sits in its own block, so it ends before the other kind is checked and failures
    // carry the right label.
    SCOPED_TRACE("credential types");
    checkTypeList(TypeList<vumo_collection_credential_type>{toCredentialTypeCollection, fromCredentialTypeCollection,
                                                            vumo_collection_credential_type_len});
  }
  {
    SCOPED_TRACE("presentation types");
    checkTypeList(TypeList<vumo_collection_presentation_type>{
        toPresentationTypeCollection, fromPresentationTypeCollection, vumo_collection_presentation_type_len});
  }
}

// The binding has its own constant for these types, and this ties it to the interface's list, in
// content and in order.
TEST(TypeLists, ApplicationCredentialTypesAreTheInterfacePreset) {
  const internal::CollectionOwner<vumo_collection_credential_type> preset(vumo_credential_type_application(),
                                                                          vumo_collection_credential_type_destroy);
  EXPECT_EQ(CredentialTypeApplication, fromCredentialTypeCollection(preset.get()));
}

TEST(CredentialList, WrapsEachElementInOrderAndLeavesTheCollection) {
  const internal::CollectionOwner<vumo_collection_verifiable_credential> collection(
      vumo_collection_verifiable_credential_init(), vumo_collection_verifiable_credential_destroy);
  // As with the type lists, an empty collection and a null one both give an empty vector.
  EXPECT_TRUE(fromVerifiableCredentialCollection(collection.get()).empty());
  EXPECT_TRUE(fromVerifiableCredentialCollection(nullptr).empty());
  // The two credentials differ only in their last type, which is what identifies them below. Their
  // times are left empty, since decoding does not need them.
  for (const char* type : {"FirstCredential", "SecondCredential"}) {
    const VerifiableCredential credential = decodeCredential(credentialJson(
        {"VerifiableCredential", type}, {{"id", AddressKey(keyOf(0x01)).String()}}, "issuer", "", "", "signer"));
    // The wrapper ends with each turn of the loop, yet the element is read after the loop, so the
    // collection must keep its own hold on it.
    vumo_collection_verifiable_credential_append(collection.get(), credential.native());
  }
  const std::vector<VerifiableCredential> credentials = fromVerifiableCredentialCollection(collection.get());
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials[0].CredentialType().back(), "FirstCredential");
  EXPECT_EQ(credentials[1].CredentialType().back(), "SecondCredential");
  // The collection still holds its own elements.
  EXPECT_EQ(vumo_collection_verifiable_credential_len(collection.get()), 2u);
}

}  // namespace
}  // namespace vumo::binding::credential
