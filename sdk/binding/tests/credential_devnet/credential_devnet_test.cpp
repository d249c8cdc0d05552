// Credentials and presentations signed by a real account on a devnet of the test's own: what
// the builders set reads back from the signed values, signatures validate, and the exchange
// log's records read back. The account is driven through vumo.h, its signing being another
// package's binding.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "devnet_accounts.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::credential {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Gives each test its own connected account, along with helpers that create keys in it and sign
// what a builder holds. Tests check account_ first, then make keys, fill a builder and pass it to
// issue.
class CredentialDevnet : public vumo::interface::testing::DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be asked for
    // here. Otherwise an account would be connected on top of a setup that did not finish.
    if (HasFatalFailure()) return;
    account_ = connected("store", seen_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and account_ is then still null. The account was made
    // after the base SetUp, so it is destroyed before the base TearDown.
    if (account_ != nullptr) {
      EXPECT_EQ(vumo_account_destroy(account_), STATUS_OK);
    }
    DevnetAccounts::TearDown();
  }

  // The key is created in the account's keychain, so the account can later sign with it. A key
  // made only from chosen bytes would not do for the issue helpers.
  signing::PublicKey newKey() {
    vumo_signing_public_key* key = nullptr;
    EXPECT_EQ(vumo_account_keychain_signing_create(account_, &key), STATUS_OK);
    return signing::newSigningPublicKey(key);
  }

  // Finishes the builder, has the account sign the result and wraps the signed value. ASSERT
  // cannot be used in a function that returns a value, so failures are recorded with EXPECT and a
  // wrapper around null is returned; callers that go on to read the result should check native()
  // first.
  VerifiableCredential issue(const CredentialBuilder& builder) {
    Result<Credential> unsigned_credential = builder.Finish();
    EXPECT_TRUE(unsigned_credential.has_value());
    if (!unsigned_credential) return newVerifiableCredential(nullptr);
    vumo_verifiable_credential* signed_credential = nullptr;
    // The pointer is only borrowed from the unsigned credential, which therefore has to stay alive
    // until the call is done.
    EXPECT_EQ(vumo_account_credential_issue(account_, credentialPtr(*unsigned_credential), &signed_credential),
              STATUS_OK);
    return newVerifiableCredential(signed_credential);
  }

  // The same path for presentations, chosen by the builder's type. The builder is const, so a test
  // can change it and issue again.
  VerifiablePresentation issue(const PresentationBuilder& builder) {
    Result<Presentation> unsigned_presentation = builder.Finish();
    EXPECT_TRUE(unsigned_presentation.has_value());
    if (!unsigned_presentation) return newVerifiablePresentation(nullptr);
    vumo_verifiable_presentation* signed_presentation = nullptr;
    EXPECT_EQ(vumo_account_presentation_issue(account_, presentationPtr(*unsigned_presentation), &signed_presentation),
              STATUS_OK);
    return newVerifiablePresentation(signed_presentation);
  }

  // An e-mail credential about `subject`, issued and signed by `issuer`.
  CredentialBuilder emailBuilder(const signing::PublicKey& issuer, const signing::PublicKey& subject) {
    const std::vector<std::string> types{"VerifiableCredential", "EmailCredential"};
    CredentialBuilder builder = NewCredential();
    builder.CredentialType(types)
        .CredentialSubject(AddressKey(subject))
        .CredentialSubjectClaim("emailAddress", "ada@example.org")
        .Issuer(AddressKey(issuer))
        .ValidFrom(sys_days{2025y / 1 / 1})
        .SignWith(issuer, sys_days{2025y / 1 / 1});
    // Returned with every required field set. A test can call a setter again to change one, as the
    // first test does with ValidFrom.
    return builder;
  }

  vumo::interface::testing::Seen seen_;
  // Stays null until SetUp has connected it, which is what TearDown and the tests look at.
  vumo_account* account_ = nullptr;
};

// Follows one credential from builder to signed value and back, then changes it in two ways:
// through the builder, which gives a new valid subject, and in the encoded JSON, which must fail
// validation. Three keys keep the issuer, the subject and the replacement subject apart.
TEST_F(CredentialDevnet, AnIssuedCredentialReadsBackWhatTheBuilderSet) {
  ASSERT_NE(account_, nullptr);
  const signing::PublicKey issuer = newKey();
  const signing::PublicKey subject = newKey();
  const signing::PublicKey other = newKey();
  // Before 1970 and with a fraction: whole seconds toward the past, both ways.
  const TimePoint validFrom = sys_days{1969y / 12 / 31} + 12h + 500ms;
  // With 999 ms, rounding to the nearest second would give 05:00:01, so the expected 05:00:00
  // proves that the fraction is cut off.
  const TimePoint signedAt = sys_days{2025y / 3 / 4} + 5h + 999ms;

  CredentialBuilder builder = emailBuilder(issuer, subject);
  // These calls run on a builder that is already complete. The first merge adds age and tags, but
  // its "id" must not take effect. In the second, "notText" is not valid UTF-8, so the valid
  // "dropped" beside it is lost as well. The third holds NaN, which JSON cannot express. Neither
  // failure stops the chain or spoils the earlier claims.
  builder.ValidFrom(validFrom)
      .SignWith(issuer, signedAt)
      .CredentialSubjectClaims({{"id", AddressKey(other).String()}, {"age", 36}, {"tags", {"a", "b"}}})
      // Claims without a JSON form are dropped whole.
      .CredentialSubjectClaims({{"dropped", 1}, {"notText", "\xff\xfe"}})
      .CredentialSubjectClaims({{"dropped", std::numeric_limits<double>::quiet_NaN()}});
  const VerifiableCredential credential = issue(builder);
  // A null wrapper means that issuing failed, and none of the readers below would have anything to
  // read.
  ASSERT_NE(credential.native(), nullptr);

  // Unlike credentials decoded from made-up JSON, this one was signed by the account, so
  // validation has to succeed.
  EXPECT_TRUE(credential.Validate().has_value());
  EXPECT_EQ(credential.CredentialType(), (std::vector<std::string>{"VerifiableCredential", "EmailCredential"}));
  ASSERT_TRUE(credential.CredentialSubject().has_value());
  EXPECT_TRUE(credential.CredentialSubject()->GetAddress().Matches(subject));  // the merged "id" did not replace it
  ASSERT_TRUE(credential.Issuer().has_value());
  EXPECT_EQ(credential.Issuer()->String(), AddressKey(issuer).String());
  const Result<Address> signer = credential.Signer();
  ASSERT_TRUE(signer.has_value()) << signer.error().Message();
  // The signer's address carries a signing key, and it must be the issuer's, since that key was
  // given to SignWith.
  ASSERT_TRUE(signer->SigningKey().has_value());
  EXPECT_TRUE(signer->SigningKey()->Matches(issuer));
  // The time set was 43199.5 seconds before 1970. Rounding toward the past gives -43200, which is
  // 12:00:00; cutting toward zero would give -43199 and read as 12:00:01.
  EXPECT_EQ(credential.ValidFrom(), sys_days{1969y / 12 / 31} + 12h);
  EXPECT_EQ(credential.Created(), sys_days{2025y / 3 / 4} + 5h);

  EXPECT_EQ(credential.CredentialSubjectClaim("emailAddress"), "ada@example.org");
  // The merged age is a number, so the text reader does not give it, while the full claims below
  // do.
  EXPECT_EQ(credential.CredentialSubjectClaim("age"), std::nullopt);
  const Result<Claims> claims = credential.CredentialSubjectClaims();
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  // The claims agree with the subject reader: the "id" is still the one set by CredentialSubject,
  // not the merged one.
  EXPECT_EQ(claims->at("id"), AddressKey(subject).String());
  EXPECT_EQ(claims->at("age").get<double>(), 36.0);
  EXPECT_EQ(claims->at("tags"), json({"a", "b"}));
  // "dropped" was offered twice, once beside invalid text and once as NaN, and neither merge may
  // leave it behind.
  EXPECT_FALSE(claims->contains("dropped"));
  EXPECT_FALSE(claims->contains("notText"));

  // A text claim "id" does replace the subject.
  builder.CredentialSubjectClaim("id", AddressKey(other).String());
  // The builder is used again after an earlier Finish and keeps its other fields, so only the
  // subject changes.
  const VerifiableCredential aboutOther = issue(builder);
  ASSERT_TRUE(aboutOther.CredentialSubject().has_value());
  EXPECT_TRUE(aboutOther.CredentialSubject()->GetAddress().Matches(other));

  // A changed claim breaks the signature.
  const Result<Bytes> encoded = credential.Encode();
  ASSERT_TRUE(encoded.has_value());
  // The change is made on the parsed JSON, so everything else, the proof included, stays as it was
  // signed.
  json tampered = json::parse(encoded->begin(), encoded->end());
  tampered["credentialSubject"]["emailAddress"] = "eve@example.org";
  const std::string text = tampered.dump();
  vumo_verifiable_credential* decoded = nullptr;
  // Decoding has to succeed, because it does not check signatures; the change is noticed only by
  // Validate.
  ASSERT_EQ(vumo_verifiable_credential_decode(&decoded, reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size()),
            STATUS_OK);
  const Outcome validated = newVerifiableCredential(decoded).Validate();
  ASSERT_FALSE(validated.has_value());
  // An exact status can be asked for here: the credential was valid before the change, so the
  // signature is the only thing that can have broken.
  EXPECT_EQ(validated.error().Status(), static_cast<std::uint32_t>(STATUS_CREDENTIAL_SIGNATURE_INVALID));
}

// Two credentials are issued to the holder and then placed in a presentation that is itself
// signed, so there are signatures at two levels to check.
TEST_F(CredentialDevnet, AnIssuedPresentationCarriesItsCredentialsInOrder) {
  ASSERT_NE(account_, nullptr);
  const signing::PublicKey issuer = newKey();
  const signing::PublicKey holder = newKey();
  const VerifiableCredential email = issue(emailBuilder(issuer, holder));
  CredentialBuilder livenessBuilder = emailBuilder(issuer, holder);
  const std::vector<std::string> livenessTypes{"VerifiableCredential", "LivenessCredential"};
  // Starts from the same complete builder and sets the types anew. The last type is how this
  // credential is told from the e-mail one below.
  livenessBuilder.CredentialType(livenessTypes);
  const VerifiableCredential liveness = issue(livenessBuilder);

  const std::vector<std::string> types{"VerifiablePresentation", "LivenessPresentation"};
  PresentationBuilder builder = NewPresentation();
  // No setter names a signer for the presentation, only its holder, so the holder's key has to
  // come from the account's keychain too.
  builder.PresentationType(types).Holder(AddressKey(holder)).CredentialAdd(email).CredentialAdd(liveness);
  const VerifiablePresentation presentation = issue(builder);
  ASSERT_NE(presentation.native(), nullptr);

  EXPECT_TRUE(presentation.Validate().has_value());
  EXPECT_EQ(presentation.PresentationType(), types);
  ASSERT_TRUE(presentation.Holder().has_value());
  EXPECT_TRUE(presentation.Holder()->GetAddress().Matches(holder));
  const std::vector<VerifiableCredential> credentials = presentation.Credentials();
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials[0].CredentialType().back(), "EmailCredential");
  EXPECT_EQ(credentials[1].CredentialType().back(), "LivenessCredential");
  // Each credential must still validate on its own after being embedded, so signing the
  // presentation may not alter its contents.
  for (const VerifiableCredential& credential : credentials) EXPECT_TRUE(credential.Validate().has_value());

  // A presentation without credentials can also be signed and validated, and it reads back as an
  // empty list.
  PresentationBuilder emptyBuilder = NewPresentation();
  emptyBuilder.PresentationType(types).Holder(AddressKey(holder));
  const VerifiablePresentation empty = issue(emptyBuilder);
  EXPECT_TRUE(empty.Validate().has_value());
  EXPECT_TRUE(empty.Credentials().empty());
}

// Stores a credential, records that it was shared with a peer and reads that record back. Storing
// matters for the second half, where the record's hash is used to look the credential up again.
TEST_F(CredentialDevnet, ExchangeRecordsReadBack) {
  ASSERT_NE(account_, nullptr);
  const signing::PublicKey issuer = newKey();
  const signing::PublicKey peer = newKey();
  const VerifiableCredential credential = issue(emailBuilder(issuer, peer));
  ASSERT_EQ(vumo_account_credential_store(account_, verifiableCredentialPtr(credential)), STATUS_OK);
  // The last argument is null, and the record is expected to show no license below.
  ASSERT_EQ(vumo_account_credential_exchange_track(account_, signing::signingPublicKeyPtr(peer),
                                                   verifiableCredentialPtr(credential), nullptr),
            STATUS_OK);

  vumo_collection_credential_exchange* log = nullptr;
  ASSERT_EQ(vumo_account_credential_exchange_log(account_, &log), STATUS_OK);
  // Takes ownership right after the call succeeded, so the log is destroyed even if a later ASSERT
  // leaves the test. It is declared before the records and therefore outlives them.
  const internal::CollectionOwner<vumo_collection_credential_exchange> owner(log,
                                                                           vumo_collection_credential_exchange_destroy);
  const std::vector<Exchange> records = fromCredentialExchangeCollection(log);
  ASSERT_EQ(records.size(), 1u);
  const Exchange& record = records[0];
  EXPECT_TRUE(record.WithAddress().Matches(peer));
  EXPECT_FALSE(record.UnderLicense().has_value());
  // The moment of sharing is not known to the test, so the wrapper is compared with the
  // interface's own number, taken as seconds since 1970.
  EXPECT_EQ(record.SharedAt(), sys_seconds{seconds{vumo_credential_exchange_shared_at(record.native())}});

  // The hash finds the shared credential among the stored ones.
  const Bytes hash = record.CredentialHash();
  EXPECT_EQ(hash.size(), kHashLength);
  vumo_collection_verifiable_credential* found = nullptr;
  ASSERT_EQ(vumo_account_credential_lookup_by_credential_hash(account_, hash.data(), hash.size(), &found), STATUS_OK);
  // The lookup hands over a second collection that needs its own owner.
  const internal::CollectionOwner<vumo_collection_verifiable_credential> foundOwner(
      found, vumo_collection_verifiable_credential_destroy);
  const std::vector<VerifiableCredential> matches = fromVerifiableCredentialCollection(found);
  // Only one credential was stored, so the hash must give exactly one match.
  ASSERT_EQ(matches.size(), 1u);
  // Comparing parsed JSON ignores key order and spacing, which a comparison of raw bytes would
  // not. The bytes are kept in a local because the result that Encode returns is a temporary.
  const auto asJson = [](const VerifiableCredential& value) {
    const Bytes text = value.Encode().value();
    return json::parse(text.begin(), text.end());
  };
  EXPECT_EQ(asJson(matches[0]), asJson(credential));
}

}  // namespace
}  // namespace vumo::binding::credential
