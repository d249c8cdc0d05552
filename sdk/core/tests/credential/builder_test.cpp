/*
 * Checks how credential and presentation builders gather their fields and which error they give
 * when one is absent or unusable. The credential tests start from a fully filled builder, spoil
 * one thing, and look at the result of finish or of the setter that refused the input. The
 * presentation test grows one builder step by step, so its later checks depend on the state left
 * by earlier ones. A last table covers the reader that turns RFC 3339 text into Unix seconds.
 */
#include <gtest/gtest.h>

#include <functional>

#include "credential/builder.hpp"
#include "credential/timestamp.hpp"
#include "keypair/keypair.hpp"
#include "test_support.hpp"

using namespace vumo::core;
using namespace vumo::core::credential;
using namespace vumo::core::credential::testing;

namespace {

// Both addresses are generated once per process, so tests must compare against these constants and
// never against fixed text.
const Address kIssuer = Address::ixom(keypair::SigningKeyPair::generate().public_key);
const Address kSubject = Address::key(keypair::SigningKeyPair::generate().public_key);

// Sets everything finish requires except the context, which a new builder already carries. The
// checks are EXPECT because ASSERT returns without a value and cannot be used in a function that
// returns one. The subject's address bytes double as the signer key.
CredentialBuilder complete_builder() {
  CredentialBuilder b;
  b.type = std::vector<std::string>{"VerifiableCredential", "EmailCredential"};
  EXPECT_TRUE(b.set_subject(kSubject));
  EXPECT_TRUE(b.set_issuer(kIssuer));
  EXPECT_TRUE(b.set_valid_from(1735689600));
  EXPECT_TRUE(b.sign_with(kSubject.address, 1735689700));
  return b;
}

}  // namespace

// A complete builder must finish first; otherwise the failures in the table below could come from
// the fixture and not from the removed field. 1735689600 is midnight UTC on 2025-01-01, which
// finish writes as text, while the signing time stays a number.
TEST(CredentialBuilder, FinishReportsTheEarliestMissingField) {
  const auto finished = complete_builder().finish();
  ASSERT_TRUE(finished) << finished.error().name();
  EXPECT_EQ(finished->valid_from, "2025-01-01T00:00:00Z");
  EXPECT_EQ(finished->issuer, kIssuer.fmt());
  EXPECT_EQ(finished->credential_subject.at("id"), JsonValue(kSubject.fmt()));
  EXPECT_EQ(finished->signing_time, 1735689700);
  EXPECT_EQ(finished->context, std::vector<std::string>{std::string(CREDENTIALS_CONTEXT_V2)});

  // The rows follow the order in which finish looks for fields. Only the last row, which drops
  // both type and subject, tests that order: the type error must hide the subject error.
  const std::vector<std::pair<std::function<void(CredentialBuilder&)>, SdkErrorKind>> cases = {
      {[](CredentialBuilder& b) { b.context.reset(); }, SdkErrorKind::CredentialContextMissing},
      {[](CredentialBuilder& b) { b.type.reset(); }, SdkErrorKind::CredentialTypeMissing},
      {[](CredentialBuilder& b) { b.credential_subject.erase("id"); }, SdkErrorKind::CredentialSubjectMissing},
      {[](CredentialBuilder& b) { b.issuer.reset(); }, SdkErrorKind::CredentialIssuerMissing},
      {[](CredentialBuilder& b) { b.valid_from.reset(); }, SdkErrorKind::CredentialValidFromMissing},
      {[](CredentialBuilder& b) { b.signer_public_key.reset(); }, SdkErrorKind::CredentialSignerMissing},
      {[](CredentialBuilder& b) { b.signing_time.reset(); }, SdkErrorKind::CredentialIssuedMissing},
      // Several missing: the earliest wins.
      {[](CredentialBuilder& b) {
         b.type.reset();
         b.credential_subject.clear();
       },
       SdkErrorKind::CredentialTypeMissing},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each row gets a new builder, so that a field removed by one row cannot cause the error seen
    // in the next.
    auto b = complete_builder();
    cases[i].first(b);
    const auto result = b.finish();
    ASSERT_FALSE(result) << i;
    EXPECT_EQ(result.error().kind(), cases[i].second) << i;
  }
}

TEST(CredentialBuilder, UnusableInputsLeaveTheBuilderUnchanged) {
  auto b = complete_builder();
  // The claims carry their own id, but the subject already set wins. The size of 4 is id, email,
  // age and tags, so the other members were merged and no second id was added.
  ASSERT_TRUE(b.merge_claims_json(R"({"id":"did:key:zX","email":"a@example.org","age":30,"tags":[1,{"x":null}]})"));
  EXPECT_EQ(b.credential_subject.at("id"), JsonValue(kSubject.fmt()));
  EXPECT_EQ(b.credential_subject.at("age"), JsonValue(std::uint64_t{30}));
  EXPECT_EQ(b.credential_subject.size(), 4u);

  const auto before = b.credential_subject;
  // In turn: an array, a string, trailing text, a second object, a cut-off object, empty input and
  // a byte that is not valid UTF-8. The map is compared afterwards to show that a refused merge
  // adds nothing, not even the valid "a" member before the trailing text.
  for (const char* bad : {"[1,2]", "\"text\"", R"({"a":1} x)", R"({"a":1}{})", "{", "", "{\"a\":\"\xff\"}"})
    EXPECT_FALSE(b.merge_claims_json(bad)) << bad;
  EXPECT_EQ(b.credential_subject, before);
  EXPECT_TRUE(b.merge_claims_json("{\"more\":true} \t\r\n"));

  // Times outside the calendar, and a key-method address whose key has no did:key form.
  const auto valid_from = b.valid_from;
  // The third value is about 263 million years after 1970, so a range check that only guards
  // against integer overflow would let it through.
  for (const std::int64_t t : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                               std::int64_t{8'300'000'000'000'000}}) {
    EXPECT_FALSE(b.set_valid_from(t));
    EXPECT_FALSE(b.set_valid_until(t));
    EXPECT_FALSE(b.sign_with(Bytes(33, 0), t));
  }
  EXPECT_EQ(b.valid_from, valid_from);
  EXPECT_FALSE(b.valid_until);
  // sign_with takes a key and a time together. When the time is refused the key must not be stored
  // either, so the earlier signer is still there.
  EXPECT_EQ(b.signer_public_key, kSubject.address);
  const auto issuer = b.issuer;
  EXPECT_FALSE(b.set_issuer(Address::key(Bytes(33, 1))));
  EXPECT_FALSE(b.set_subject(Address::key(Bytes(12, 0))));
  EXPECT_EQ(b.issuer, issuer);
  EXPECT_EQ(b.credential_subject.at("id"), JsonValue(kSubject.fmt()));
}

TEST(PresentationBuilder, OtherSubjectsAreTheCredentialSubjectsThatAreNotTheHolder) {
  const auto identity = keypair::SigningKeyPair::generate();
  const auto key = keypair::SigningKeyPair::generate();
  const auto other = keypair::SigningKeyPair::generate();
  const auto credential_about = [&](const Address& subject) {
    return issue(make_credential(kIssuer, subject, "EmailCredential"), other, 1750000000);
  };

  PresentationBuilder b;
  b.type = std::vector<std::string>{"VerifiablePresentation"};
  // An empty builder reports the type before the holder. With type and holder set, finish succeeds
  // even without credentials and lists no signers.
  EXPECT_EQ(PresentationBuilder{}.finish().error().kind(), SdkErrorKind::PresentationTypeMissing);
  EXPECT_EQ(b.finish().error().kind(), SdkErrorKind::PresentationHolderMissing);
  ASSERT_TRUE(b.set_holder(Address::ixom(identity.public_key, key.public_key)));
  ASSERT_TRUE(b.finish());
  EXPECT_TRUE(b.finish()->signers.empty());

  // The holder names `key`: a did:key subject with that key is the holder, the identity
  // without key is not; two credentials about one other subject give two entries.
  b.credentials = {credential_about(Address::key(key.public_key)), credential_about(Address::ixom(identity.public_key)),
                   credential_about(Address::key(other.public_key)), credential_about(Address::key(other.public_key))};
  const auto finished = b.finish();
  ASSERT_TRUE(finished) << finished.error().name();
  // Four credentials give three signers because the first one is about the holder's own key. The
  // rest keep credential order and are not deduplicated.
  ASSERT_EQ(finished->signers.size(), 3u);
  EXPECT_EQ(finished->signers[0], Address::ixom(identity.public_key));
  EXPECT_EQ(finished->signers[1], Address::key(other.public_key));
  EXPECT_EQ(finished->signers[2], Address::key(other.public_key));
  EXPECT_EQ(finished->verifiable_credential, b.credentials);

  // One credential without a usable subject fails the whole presentation, although the four before
  // it are fine.
  auto no_subject = credential_about(Address::key(other.public_key));
  no_subject.credential_subject.erase("id");
  b.credentials.push_back(no_subject);
  EXPECT_EQ(b.finish().error().kind(), SdkErrorKind::CredentialSubjectMissing);
  b.credentials.back().credential_subject.insert_or_assign("id", JsonValue(7));
  EXPECT_EQ(b.finish().error().kind(), SdkErrorKind::CredentialSubjectFieldTypeMismatch);
  // The last credential still has the number 7 as its id, yet the holder's error is returned, so
  // the holder is read before that subject.
  b.holder = "did:web:example.org";
  EXPECT_EQ(b.finish().error().kind(), SdkErrorKind::DIDAddressMethodInvalid);
}

TEST(Timestamp, Rfc3339ReadsOffsetsAndFractions) {
  // Fractions are cut, not rounded: .999999 stays in the same second. An offset is subtracted, so
  // 02:30 at +02:30 is midnight UTC. Leap second 23:59:60 maps to the second before, 1483228799. A
  // fraction needs digits and an offset needs its colon and an hour below 24.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2025-01-01T00:00:00Z", 1735689600},
      {"2025-01-01t00:00:00z", 1735689600},
      {"2025-01-01T00:00:00.999999Z", 1735689600},
      {"2025-01-01T02:30:00+02:30", 1735689600},
      {"2024-12-31T23:00:00.5-01:00", 1735689600},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"2025-01-01T00:00:00+0200", std::nullopt},
      {"2025-01-01T00:00:00+24:00", std::nullopt},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2025-01-01 00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text), expected) << text;
}
