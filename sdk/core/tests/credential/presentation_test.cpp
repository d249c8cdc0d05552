/*
 * Signs presentations in memory, then checks what validation, the JSON round trip and storage make
 * of them. The fixture builds an unsigned presentation from freshly generated keys, and `sign`
 * adds one proof per signing entry. `validate` then needs a proof from the holder and, when a
 * credential is about somebody else, from that subject too. The tamper cases change one thing in a
 * fully signed presentation and expect a particular error. The last test writes a presentation to
 * a temporary database and reads it back by holder and type.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "credential/presentation.hpp"
#include "credential/store.hpp"
#include "storage/statement.hpp"
#include "test_support.hpp"

using namespace vumo::core;
using namespace vumo::core::credential;
using namespace vumo::core::credential::testing;

namespace {

struct PresentationFixture : ::testing::Test {
  keypair::SigningKeyPair issuer = keypair::SigningKeyPair::generate();
  keypair::SigningKeyPair holder_identity = keypair::SigningKeyPair::generate();
  // Signs for the holder but is not the key its address is derived from. `validate` takes no
  // documents, so it cannot decide whether the identity granted this key; `graph::validate`
  // receives them and does.
  keypair::SigningKeyPair holder_key = keypair::SigningKeyPair::generate();
  keypair::SigningKeyPair subject = keypair::SigningKeyPair::generate();

  // With a foreign subject, a second credential names a did:key address other than the holder,
  // which makes that subject's proof necessary as well. Without it, the holder's proof is enough.
  Presentation unsigned_presentation(bool with_foreign_subject) {
    Presentation p;
    p.context = {std::string(CREDENTIALS_CONTEXT_V2)};
    p.type = {"VerifiablePresentation"};
    p.holder = did_address_text(ixom_of(holder_identity));
    p.verifiable_credential.push_back(
        issue(make_credential(ixom_of(issuer), ixom_of(holder_identity), "EmailCredential"), issuer, 1750000000));
    if (with_foreign_subject)
      p.verifiable_credential.push_back(issue(
          make_credential(ixom_of(issuer), Address::key(subject.public_key), "PhoneCredential"), issuer, 1750000000));
    return p;
  }

  SigningKeyEntry holder_entry() { return {ixom_of(holder_identity), holder_key}; }
  // A did:key address contains its key, so the pair given here must be that same key; otherwise
  // `sign` answers `PresentationSignerMismatch`.
  SigningKeyEntry subject_entry() { return {Address::key(subject.public_key), subject}; }

  // Proofs follow the order of the entries: index 0 is the holder's and index 1 the subject's. The
  // tamper cases rely on these positions.
  VerifiablePresentation signed_presentation() {
    return *unsigned_presentation(true).sign({holder_entry(), subject_entry()}, 1750000500);
  }
};

}  // namespace

TEST_F(PresentationFixture, SignValidateAndJsonRoundTrip) {
  const auto vp = signed_presentation();
  ASSERT_EQ(vp.proof.size(), 2u);
  // An ixom address does not reveal the signing key, so the method carries it in hex after "#". A
  // did:key method needs no such suffix.
  EXPECT_EQ(vp.proof[0].verification_method,
            did_address_text(ixom_of(holder_identity)) + "#" + keypair::address_to_hex(holder_key.public_key));
  EXPECT_EQ(vp.proof[1].verification_method, Address::key(subject.public_key).fmt());
  EXPECT_EQ(vp.proof[0].created, "2025-06-15T15:15:00Z");
  ASSERT_TRUE(vp.validate());

  const auto json = *vp.to_json();
  auto read = VerifiablePresentation::from_json(json);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, vp);
  EXPECT_TRUE(read->validate());
  EXPECT_EQ(read->hash(), vp.hash());

  // Canonical member order, each credential with its own proof inside.
  const auto hashed = *vp.hashed_bytes();
  EXPECT_TRUE(hashed.starts_with("{\"@context\":"));
  // The bracket matters: a credential's own proof is a single object, so `"proof":[` can match
  // only the presentation's list.
  EXPECT_LT(hashed.find("\"holder\":"), hashed.find("\"proof\":["));
  EXPECT_LT(hashed.find("\"proof\":["), hashed.find("\"type\":[\"VerifiablePresentation\"]"));
  EXPECT_LT(hashed.find("\"type\":[\"VerifiablePresentation\"]"), hashed.find("\"verifiableCredential\":[{"));
  // The bytes to be signed leave out the presentation's proofs, which is why a later signer can
  // add one without disturbing those already there.
  EXPECT_EQ(vp.unsigned_bytes()->find("\"proof\":[{\"created"), std::string::npos);

  EXPECT_EQ(VerifiablePresentation::from_json(json + "x").error(), SdkErrorKind::PresentationEncodingInvalid);
}

TEST_F(PresentationFixture, SigningAgainAppendsAndKeepsOtherProofsValid) {
  // Signing does not demand that all required signers take part at once; the gap shows only in
  // `validate`, here as the subject's missing proof.
  auto vp = *unsigned_presentation(true).sign({holder_entry()}, 1750000500);
  EXPECT_EQ(vp.validate().error(), SdkErrorKind::PresentationSignerMissing);
  ASSERT_TRUE(vp.sign({subject_entry()}, 1750000600));
  ASSERT_EQ(vp.proof.size(), 2u);
  EXPECT_TRUE(vp.validate());
  // Reordered proofs still verify but hash differently.
  auto reordered = vp;
  std::swap(reordered.proof[0], reordered.proof[1]);
  EXPECT_TRUE(reordered.validate());
  EXPECT_NE(reordered.hash(), vp.hash());

  // A did:key signer that is neither the holder nor the entry's key: refused, nothing changes.
  const auto stranger = keypair::SigningKeyPair::generate();
  const auto before = vp;
  EXPECT_EQ(vp.sign({{Address::key(stranger.public_key), subject}}, 1750000700).error(),
            SdkErrorKind::PresentationSignerMismatch);
  EXPECT_EQ(vp, before);
}

TEST_F(PresentationFixture, HolderOnlyPresentationNeedsOnlyTheHolder) {
  auto vp = unsigned_presentation(false).sign({holder_entry()}, 1750000500);
  ASSERT_TRUE(vp);
  EXPECT_TRUE(vp->validate());
  // id null and id absent sign the same bytes.
  auto with_null = VerifiablePresentation::from_json("{\"id\":null," + vp->to_json()->substr(1));
  // Dropping the opening brace with `substr(1)` lets the new prefix supply both the brace and the
  // null id, so the text stays one object.
  ASSERT_TRUE(with_null);
  EXPECT_TRUE(with_null->validate());
}

TEST_F(PresentationFixture, TamperTable) {
  const auto other = keypair::SigningKeyPair::generate();
  using Change = std::function<void(VerifiablePresentation&)>;
  // Each expected error also fixes which check answers first: a changed purpose is reported as
  // such, not as a bad signature. Altering `proof[1]` shows that checking goes past the first
  // proof. With a whole proof dropped, the remaining one still verifies, so the error must come
  // from the missing signer. Dropping a credential or editing its inner proof breaks the
  // signature, because the signed bytes include the credentials with their proofs.
  const std::vector<std::tuple<const char*, Change, SdkErrorKind>> cases = {
      {"context", [](auto& v) { v.context = {"x"}; }, SdkErrorKind::PresentationContextMissing},
      {"type space", [](auto& v) { v.type = {"VerifiablePresentation "}; }, SdkErrorKind::PresentationTypeMissing},
      {"holder", [](auto& v) { v.holder = "did:ixom"; }, SdkErrorKind::DIDAddressInvalid},
      {"no proofs", [](auto& v) { v.proof.clear(); }, SdkErrorKind::PresentationSignerMissing},
      {"proof type", [](auto& v) { v.proof[1].type = "x"; }, SdkErrorKind::PresentationProofTypeInvalid},
      {"purpose", [](auto& v) { v.proof[0].proof_purpose = "x"; }, SdkErrorKind::PresentationProofPurposeInvalid},
      {"wrong suite", [](auto& v) { v.proof[0].cryptosuite = "x"; }, SdkErrorKind::PresentationProofCryptoSuiteInvalid},
      {"no value", [](auto& v) { v.proof[0].proof_value.clear(); }, SdkErrorKind::PresentationSignatureInvalid},
      {"no created", [](auto& v) { v.proof[0].created.clear(); }, SdkErrorKind::PresentationProofCreatedMissing},
      {"created fraction", [](auto& v) { v.proof[0].created = "2025-06-15T15:15:00.1Z"; }, SdkErrorKind::TimeDatetimeInvalid},
      {"proof truncated", [](auto& v) { v.proof[0].proof_value.resize(20); }, SdkErrorKind::PresentationSignatureInvalid},
      {"proof prefix", [](auto& v) { v.proof[0].proof_value[0] = 'm'; }, SdkErrorKind::PresentationSignatureInvalid},
      {"method", [](auto& v) { v.proof[0].verification_method = "did:x"; }, SdkErrorKind::DIDAddressInvalid},
      {"method without key", [](auto& v) { v.proof[0].verification_method = v.holder; }, SdkErrorKind::PresentationSignerMissing},
      {"wrong key",
       [&](auto& v) { v.proof[0].verification_method = v.holder + "#" + keypair::address_to_hex(other.public_key); },
       SdkErrorKind::PresentationSignatureInvalid},
      {"id changed", [](auto& v) { v.id = "x"; }, SdkErrorKind::PresentationSignatureInvalid},
      {"credential proof changed", [](auto& v) { v.verifiable_credential[0].proof.created = "2025-01-01T00:00:00Z"; },
       SdkErrorKind::PresentationSignatureInvalid},
      {"credential dropped", [](auto& v) { v.verifiable_credential.pop_back(); }, SdkErrorKind::PresentationSignatureInvalid},
      {"holder proof dropped", [](auto& v) { v.proof.erase(v.proof.begin()); }, SdkErrorKind::PresentationSignerMissing},
      {"subject proof dropped", [](auto& v) { v.proof.pop_back(); }, SdkErrorKind::PresentationSignerMissing},
  };
  for (const auto& [name, change, error] : cases) {
    // A fresh presentation for each case keeps one change from hiding behind another.
    auto vp = signed_presentation();
    change(vp);
    auto result = vp.validate();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), error) << name;
  }
}

TEST_F(PresentationFixture, StoreOnceUnderItsHolder) {
  const auto path = std::filesystem::temp_directory_path() / ("pres-" + std::to_string(::getpid()) + ".db");
  // A leftover file under a reused process id could already hold rows or have been created
  // differently.
  std::filesystem::remove(path);
  auto connection = *storage::Connection::open(path.string(), std::vector<std::uint8_t>(32, 9));
  const auto vp = signed_presentation();
  ASSERT_TRUE(vumo::core::credential::presentation::store(connection, vp));
  EXPECT_EQ(vumo::core::credential::presentation::store(connection, vp).error(), SdkErrorKind::StorageConstraint);
  // The changed id yields a signature error and not a constraint error, so `store` validates
  // before it writes.
  auto tampered = vp;
  tampered.id = "x";
  EXPECT_EQ(vumo::core::credential::presentation::store(connection, tampered).error(), SdkErrorKind::PresentationSignatureInvalid);

  auto statement = *storage::statement::prepare(
      connection,
      "SELECT presentation FROM presentations JOIN addresses ON presentations.holder_address = addresses.id "
      "JOIN presentation_types ON presentations.presentation_type = presentation_types.id "
      "WHERE addresses.address = ?1 AND presentation_types.type = ?2");
  (void)storage::statement::bind_blob(statement, 1, holder_identity.public_key);
  (void)storage::statement::bind_blob(statement, 2, as_bytes(encode_type_list(vp.type)));
  ASSERT_TRUE(*storage::statement::step_row(statement));
  auto blob = **storage::statement::column_blob_optional(statement, 0);
  EXPECT_EQ(*VerifiablePresentation::from_json(std::string(blob.begin(), blob.end())), vp);
  // Exactly one row matches, so neither refused `store` call left a second one behind.
  EXPECT_FALSE(*storage::statement::step_row(statement));
  // The statement belongs to the connection, so it is let go before the connection closes, and the
  // file is removed last.
  statement = storage::Statement(nullptr);
  storage::Connection::close(std::move(connection));
  std::filesystem::remove(path);
}
