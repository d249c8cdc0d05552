/*
 * Follows a credential through its whole life: signing, writing and reading JSON, validation, and
 * storage in a database. One fixture supplies the keys and a signed sample; a second one extends
 * it with a database file that exists for a single test. Most validation tests take a freshly
 * signed credential, change one part and compare the error kind, so the table order mirrors the
 * order of the rules. The storage tests validate first, then store, then look the credential up by
 * its type-list text. Timestamps, type lists and proof text are also tested alone, since the
 * credential format is built from them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "credential/store.hpp"
#include "credential/timestamp.hpp"
#include "encoding/base58.hpp"
#include "storage/identity_queries.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "test_support.hpp"

using namespace vumo::core;
using namespace vumo::core::credential;
using namespace vumo::core::credential::testing;

namespace {

// The issuer is the identity, but the signature comes from the separate assertion key, so the
// verification method has to name both. The keys are new for each test.
struct CredentialFixture : ::testing::Test {
  keypair::SigningKeyPair identity = keypair::SigningKeyPair::generate();
  keypair::SigningKeyPair assertion = keypair::SigningKeyPair::generate();
  keypair::SigningKeyPair subject_key = keypair::SigningKeyPair::generate();

  // The sample sets the optional id and validUntil and nests a claim holding 2^64 - 1, the largest
  // unsigned 64-bit value. A reader or writer that goes through a double would turn it into 2^64
  // and break the signature.
  VerifiableCredential signed_email() {
    auto c = make_credential(ixom_of(identity), Address::key(subject_key.public_key), "EmailCredential");
    c.credential_subject["email"] = JsonValue("a@example.org");
    c.credential_subject["n"] = JsonValue(JsonValue::Object{{"big", JsonValue(std::uint64_t{18446744073709551615u})}});
    c.valid_until = "2030-01-01T00:00:00Z";
    c.id = "urn:uuid:1";
    return issue(c, assertion, 1750000100);
  }
};

}  // namespace

TEST_F(CredentialFixture, SignedCredentialRoundTripsThroughJsonAndValidates) {
  const auto vc = signed_email();
  ASSERT_TRUE(vc.validate());
  const auto json = *vc.to_json();
  auto read = VerifiableCredential::from_json(json);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, vc);
  EXPECT_TRUE(read->validate());
  EXPECT_EQ(read->hash(), vc.hash());
  // The method text is the issuer, a "#" and the key in hex; signing_key has to return the part
  // after the "#", which is the assertion key and not the identity.
  EXPECT_EQ(*VerifiableCredential::signing_key(vc.proof.verification_method), assertion.public_key);
  EXPECT_EQ(*read->subject_address(), Address::key(subject_key.public_key));

  // Unknown members are dropped and not signed; the array form reads the same record.
  auto with_extra = VerifiableCredential::from_json("{\"extra\":{\"x\":[1,2]}," + json.substr(1));
  // substr(1) drops the opening brace so that the extra member can be spliced in front. The result
  // equals the original and still validates, which shows the member never reaches the signed text.
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(*with_extra, vc);
  EXPECT_TRUE(with_extra->validate());
}

TEST_F(CredentialFixture, CanonicalFormsHaveTheFixedMemberOrder) {
  const auto vc = signed_email();
  const auto unsigned_text = *vc.unsigned_credential().canonical_bytes();
  // Members come in sorted order, with "@" ahead of the letters. The id is searched with the start
  // of its value because the subject, which comes earlier in the text, has an id of its own.
  const auto keys = {"\"@context\":", "\"credentialSubject\":", "\"id\":\"urn", "\"issuer\":", "\"type\":",
                     "\"validFrom\":", "\"validUntil\":"};
  std::size_t last = 0;
  for (const char* key : keys) {
    const auto at = unsigned_text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    // Positions are shifted by one so that a match at offset 0 would still be greater than the
    // starting value of 0.
    EXPECT_GT(at + 1, last) << key;
    last = at + 1;
  }
  EXPECT_NE(unsigned_text.find("\"big\":18446744073709551615"), std::string::npos);
  const auto signed_text = *vc.canonical_json();
  // In the signed form the proof sits between issuer and type, and the proof's own members are
  // sorted as well. The signing time 1750000100 is written as 2025-06-15T15:08:20Z.
  EXPECT_NE(signed_text.find("\"issuer\":\"did:ixom:" + keypair::address_to_hex(identity.public_key) +
                             "\",\"proof\":{\"created\":\"2025-06-15T15:08:20Z\",\"cryptosuite\":"),
            std::string::npos);
}

// The reader accepts trailing whitespace but nothing else after the object, and every refusal in
// the table has the same error kind.
TEST(CredentialReader, StrictRules) {
  auto identity = keypair::SigningKeyPair::generate();
  const auto c = make_credential(ixom_of(identity), ixom_of(identity), "EmailCredential");
  const auto good = *issue(c, identity, 1750000000).to_json();
  ASSERT_TRUE(VerifiableCredential::from_json(good));
  ASSERT_TRUE(VerifiableCredential::from_json(good + " \n\t"));
  // The searched text has to occur in the good JSON. If it does not, find returns npos and replace
  // throws, so a mistyped row cannot pass unnoticed.
  const auto replace = [&](const std::string& from, const std::string& to) {
    auto s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Several rows insert a wrong value and push the original one under an unknown name. For issuer
  // the text becomes "issuer":{},"x":"did:...". Unknown members are allowed, so the refusal can
  // only come from the wrong type of issuer. The row with two issuers shows that a repeated member
  // is refused too.
  const std::string bad[] = {
      good + ",",
      good + "{}",
      replace("\"type\":[\"VerifiableCredential\",\"EmailCredential\"]", "\"type\":\"VerifiableCredential\""),
      replace("\"issuer\":", "\"issuer\":{},\"x\":"),
      replace("\"issuer\":", "\"issuer\":\"did:x\",\"issuer\":"),
      replace("\"proof\":{", "\"proof\":[{") + "]",
      replace("\"proof\":{\"type\":\"DataIntegrityProof\",", "\"proof\":{"),
      replace("\"validFrom\":", "\"validFrom\":1,\"y\":"),
      replace("\"credentialSubject\":{", "\"credentialSubject\":[{") + "]",
      "[1,2,3,4,5,6,7]",
  };
  for (const auto& text : bad) {
    auto read = VerifiableCredential::from_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), SdkErrorKind::CredentialEncodingInvalid) << text;
  }
  // "id": null and "validUntil": null read as absent and are left out when written.
  auto nulls = VerifiableCredential::from_json(replace("\"@context\"", "\"id\":null,\"validUntil\":null,\"@context\""));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->id);
  // The output is compared with the original text byte for byte, so an absent field must not be
  // written back as null.
  EXPECT_EQ(*nulls->to_json(), good);
}

// In the array form the position decides the meaning: id, context, type, subject, issuer,
// validFrom, validUntil, proof. The proof is an array too: type, purpose, value, suite, created,
// method. Absent optional fields need a null to keep the later positions right, while the subject
// remains an object. Reordering the fields would break this form.
TEST(CredentialReader, ArrayForm) {
  auto identity = keypair::SigningKeyPair::generate();
  const auto vc = issue(make_credential(ixom_of(identity), ixom_of(identity), "EmailCredential"), identity, 1750000000);
  const std::string proof = "[\"DataIntegrityProof\",\"assertionMethod\",\"" + vc.proof.proof_value +
                            "\",\"jcs-eddsa-2022\",\"" + vc.proof.created + "\",\"" + vc.proof.verification_method +
                            "\"]";
  const std::string array = "[null,[\"" + std::string(CREDENTIALS_CONTEXT_V2) +
                            "\"],[\"VerifiableCredential\",\"EmailCredential\"]," +
                            vumo::core::credential::credential::subject_to_json(vc.credential_subject) + ",\"" + vc.issuer + "\",\"" +
                            vc.valid_from + "\",null," + proof + "]";
  auto read = VerifiableCredential::from_json(array);
  ASSERT_TRUE(read) << array;
  EXPECT_EQ(*read, vc);
  EXPECT_TRUE(read->validate());
}

// Each change of a signed credential with the error its rule gives, in rule order.
TEST_F(CredentialFixture, TamperTable) {
  // This key takes no part in signing the sample. It stands for a foreign identity in one row and
  // for a foreign key in another.
  const auto other = keypair::SigningKeyPair::generate();
  using Change = std::function<void(VerifiableCredential&)>;
  // The first rows break rules that are checked before the signature, so they get their own errors
  // although the signature no longer matches either. The last rows leave every field well formed,
  // and only the signature can reveal the change. Compare "context", where the required entry is
  // gone, with "context added", where it is still present and only the signature fails.
  const std::vector<std::tuple<const char*, Change, SdkErrorKind>> cases = {
      {"context", [](auto& v) { v.context = {"https://example.org"}; }, SdkErrorKind::CredentialContextMissing},
      {"no context", [](auto& v) { v.context.clear(); }, SdkErrorKind::CredentialContextMissing},
      {"type order", [](auto& v) { std::swap(v.type[0], v.type[1]); }, SdkErrorKind::CredentialTypeMissing},
      {"no subject", [](auto& v) { v.credential_subject.clear(); }, SdkErrorKind::CredentialSubjectMissing},
      {"no validFrom", [](auto& v) { v.valid_from.clear(); }, SdkErrorKind::CredentialValidFromMissing},
      {"validFrom text", [](auto& v) { v.valid_from = "2025-06-15T15:08:20.5Z"; }, SdkErrorKind::TimeDatetimeInvalid},
      {"validUntil text", [](auto& v) { v.valid_until = "2030-01-01T00:00:00+01:00"; }, SdkErrorKind::TimeDatetimeInvalid},
      {"validUntil equal", [](auto& v) { v.valid_until = v.valid_from; }, SdkErrorKind::CredentialValidUntilInvalid},
      {"wrong suite", [](auto& v) { v.proof.cryptosuite = "eddsa-rdfc-2022"; }, SdkErrorKind::CredentialProofCryptoSuiteInvalid},
      {"proof type", [](auto& v) { v.proof.type = "Ed25519Signature2020"; }, SdkErrorKind::CredentialProofTypeInvalid},
      {"purpose", [](auto& v) { v.proof.proof_purpose = "authentication"; }, SdkErrorKind::CredentialProofPurposeInvalid},
      {"no proof value", [](auto& v) { v.proof.proof_value.clear(); }, SdkErrorKind::CredentialSignatureInvalid},
      {"no created", [](auto& v) { v.proof.created.clear(); }, SdkErrorKind::CredentialProofCreatedMissing},
      {"created text", [](auto& v) { v.proof.created = "yesterday"; }, SdkErrorKind::TimeDatetimeInvalid},
      {"proof truncated", [](auto& v) { v.proof.proof_value.pop_back(); }, SdkErrorKind::CredentialSignatureInvalid},
      {"proof prefix", [](auto& v) { v.proof.proof_value[0] = 'u'; }, SdkErrorKind::CredentialSignatureInvalid},
      {"proof alphabet", [](auto& v) { v.proof.proof_value[5] = 'l'; }, SdkErrorKind::CredentialSignatureInvalid},
      {"proof 65 bytes",
       [](auto& v) {
         // The leading "z" marks base58 and is not part of the data, so it is cut off before
         // decoding and put back afterwards. The added zero byte makes 65 bytes, which is
         // well-formed base58 but not a signature.
         auto sig = *encoding::base58_decode(v.proof.proof_value.substr(1));
         sig.push_back(0);
         v.proof.proof_value = "z" + encoding::base58_encode(sig);
       },
       SdkErrorKind::CredentialSignatureInvalid},
      {"issuer text", [](auto& v) { v.issuer = "did:web:example.org"; }, SdkErrorKind::DIDAddressMethodInvalid},
      {"method text", [](auto& v) { v.proof.verification_method = "did:ixom:00"; }, SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"no signer key", [](auto& v) { v.proof.verification_method = v.issuer; }, SdkErrorKind::CredentialSignerMissing},
      {"other identity",
       [&](auto& v) {
         // The right key under another identity gives a mismatch with the issuer. The next row
         // does the reverse, with the right identity and another key, and that is only noticed
         // when the signature is checked.
         v.proof.verification_method = did_address_text(ixom_of(other)) + "#" + keypair::address_to_hex(assertion.public_key);
       },
       SdkErrorKind::CredentialSignerMismatch},
      {"wrong key",
       [&](auto& v) { v.proof.verification_method = v.issuer + "#" + keypair::address_to_hex(other.public_key); },
       SdkErrorKind::CredentialSignatureInvalid},
      {"claim changed", [](auto& v) { v.credential_subject["email"] = JsonValue("b@example.org"); }, SdkErrorKind::CredentialSignatureInvalid},
      {"claim added", [](auto& v) { v.credential_subject["x"] = JsonValue(1); }, SdkErrorKind::CredentialSignatureInvalid},
      {"id changed", [](auto& v) { v.id = "urn:uuid:2"; }, SdkErrorKind::CredentialSignatureInvalid},
      {"id dropped", [](auto& v) { v.id.reset(); }, SdkErrorKind::CredentialSignatureInvalid},
      {"validUntil dropped", [](auto& v) { v.valid_until.reset(); }, SdkErrorKind::CredentialSignatureInvalid},
      {"validFrom changed", [](auto& v) { v.valid_from = "2025-06-15T15:08:21Z"; }, SdkErrorKind::CredentialSignatureInvalid},
      {"type added", [](auto& v) { v.type.push_back("X"); }, SdkErrorKind::CredentialSignatureInvalid},
      {"context added", [](auto& v) { v.context.push_back("https://example.org"); }, SdkErrorKind::CredentialSignatureInvalid},
      {"big integer rounded",
       [](auto& v) { v.credential_subject["n"] = JsonValue(JsonValue::Object{{"big", JsonValue(18446744073709551615.0)}}); },
       SdkErrorKind::CredentialSignatureInvalid},
  };
  for (const auto& [name, change, error] : cases) {
    // Each row starts from a newly signed credential, so changes do not add up.
    auto vc = signed_email();
    change(vc);
    auto result = vc.validate();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), error) << name;
  }
  // Not checked by validation: validUntil in the past, created before validFrom.
  auto past = signed_email();
  past.proof.created = "2000-01-01T00:00:00Z";
  EXPECT_TRUE(past.validate());
}

// A key-method issuer already names its key, so the method is the issuer text with no "#" part.
// For an identity issuer the same text is refused, as the "no signer key" row above shows.
TEST(CredentialValidation, DidKeyIssuerIsItsOwnVerificationMethod) {
  const auto key = keypair::SigningKeyPair::generate();
  const auto vc = issue(make_credential(Address::key(key.public_key), Address::key(key.public_key), "EmailCredential"),
                        key, 1750000000);
  EXPECT_EQ(vc.proof.verification_method, vc.issuer);
  EXPECT_TRUE(vc.validate());
}

// One credential is carried through the stages: no subject, a subject without id, an id that is a
// number, and an id with an unknown method. An id of the wrong type is told apart from an absent
// one.
TEST(CredentialSubject, AddressErrors) {
  VerifiableCredential vc;
  EXPECT_EQ(vc.subject_address().error(), SdkErrorKind::CredentialSubjectMissing);
  vc.credential_subject["email"] = JsonValue("x");
  EXPECT_EQ(vc.subject_address().error(), SdkErrorKind::CredentialSubjectMissing);
  vc.credential_subject["id"] = JsonValue(1);
  EXPECT_EQ(vc.subject_address().error(), SdkErrorKind::CredentialSubjectFieldTypeMismatch);
  vc.credential_subject["id"] = JsonValue("did:other:1");
  EXPECT_EQ(vc.subject_address().error(), SdkErrorKind::DIDAddressMethodInvalid);
}

// The text serves as the lookup key for stored credentials, so spacing, order and escaping must
// not change. Both encoders have to give identical text, or credentials written with one would not
// be found with the other.
TEST(TypeList, Text) {
  EXPECT_EQ(encode_type_list({}), "[]");
  EXPECT_EQ(encode_type_list({"VerifiableCredential", "Email\"Credential"}),
            "[\"VerifiableCredential\",\"Email\\\"Credential\"]");
  EXPECT_EQ(encode_type_list_str({"VerifiableCredential", "EmailCredential"}),
            encode_type_list({"VerifiableCredential", "EmailCredential"}));
}

// This reader takes a single fixed form, unlike parse_rfc3339, which also reads offsets and
// fractions. The bad texts include 29 February in a year that is not a leap year, hour 24, and a
// plus sign in the year, which a general number parser might accept.
TEST(Timestamp, ParseAndFormat) {
  EXPECT_EQ(parse_timestamp("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_timestamp("2025-01-01T00:00:00Z"), 1735689600);
  EXPECT_EQ(parse_timestamp("2024-02-29T23:59:59Z"), 1709251199);
  EXPECT_EQ(format_timestamp(1709251199), "2024-02-29T23:59:59Z");
  for (const char* bad : {"2025-01-01T00:00:00", "2025-01-01T00:00:00.1Z", "2025-01-01 00:00:00Z",
                          "2023-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-01-01T24:00:00Z", "+025-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
}

namespace {

struct StoreFixture : CredentialFixture {
  // The process id and the test name keep tests that run at the same time from sharing a database
  // file.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("cred-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
  // Empty until SetUp has opened the database, and still empty in TearDown if opening failed.
  std::optional<storage::Connection> connection;
  void SetUp() override {
    // A file left behind by an aborted run that had the same process id would otherwise be opened
    // with its old rows.
    std::filesystem::remove(path);
    const std::vector<std::uint8_t> key(32, 7);
    auto opened = storage::Connection::open(path.string(), key);
    ASSERT_TRUE(opened) << opened.error().name();
    connection.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The connection is closed before the file is removed. The check is needed because TearDown
    // also runs after a fatal failure in SetUp.
    if (connection) storage::Connection::close(std::move(*connection));
    std::filesystem::remove(path);
  }

  // Credentials refer to their type list by row id, so the text is matched in the joined table. It
  // is bound as a blob, byte for byte, without any parsing of the list.
  std::vector<std::string> credentials_of_type(std::string_view type_list) {
    auto statement = *storage::statement::prepare(
        *connection,
        "SELECT credentials.credential FROM credentials JOIN credential_types ON credentials.credential_type = "
        "credential_types.id WHERE credential_types.type = ?1");
    (void)storage::statement::bind_blob(statement, 1, as_bytes(std::string(type_list)));
    std::vector<std::string> out;
    while (*storage::statement::step_row(statement)) {
      // The first star unwraps the Result and the second the optional column value; the query
      // expects the credential column to be filled.
      auto blob = **storage::statement::column_blob_optional(statement, 0);
      out.emplace_back(blob.begin(), blob.end());
    }
    return out;
  }

  // Validation comes first, so an invalid credential returns its own error and never reaches the
  // database. It also means the issuer text is known to parse before it is dereferenced below.
  Result<void> store(const VerifiableCredential& vc) {
    if (auto valid = vc.validate(); !valid) return valid;
    auto issuer = *Address::parse(vc.issuer);
    auto bearer = *vc.subject_address();
    return vumo::core::credential::credential::store(*connection, issuer, bearer, encode_type_list(vc.type), *vc.hash(), *vc.to_json());
  }
};

}  // namespace

TEST_F(StoreFixture, SignValidateStoreReadBack) {
  const auto vc = signed_email();
  // The bearer must already be known to the store.
  EXPECT_EQ(store(vc).error(), SdkErrorKind::StorageConstraint);
  // The refused attempt must leave no credential behind.
  EXPECT_TRUE(credentials_of_type(encode_type_list(vc.type)).empty());

  // Registers the subject's key as an address, which is the one thing the first attempt lacked.
  // The same call to store then succeeds.
  ASSERT_TRUE(storage::Transaction::run(*connection, [&](storage::Connection& c) {
    return storage::query::address_create(c, subject_key.public_key);
  }));
  ASSERT_TRUE(store(vc));
  const auto stored = credentials_of_type(encode_type_list(vc.type));
  ASSERT_EQ(stored.size(), 1u);
  auto read = VerifiableCredential::from_json(stored[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, vc);
  EXPECT_TRUE(read->validate());
  // The lookup compares the whole type-list text.
  EXPECT_TRUE(credentials_of_type(encode_type_list({"EmailCredential", "VerifiableCredential"})).empty());

  // A second store of the same credential fails and leaves the first.
  EXPECT_EQ(store(vc).error(), SdkErrorKind::StorageConstraint);
  EXPECT_EQ(credentials_of_type(encode_type_list(vc.type)).size(), 1u);
}

TEST_F(CredentialFixture, ProofValueLengthBounds) {
  // The longest and the shortest texts of a 64-byte signature still decode.
  const std::array<std::uint8_t, 64> all_ones = [] {
    std::array<std::uint8_t, 64> bytes;
    bytes.fill(0xff);
    return bytes;
  }();
  const std::array<std::uint8_t, 64> all_zeros{};
  for (const auto& signature : {all_ones, all_zeros}) {
    const auto text = encode_proof_value(signature);
    EXPECT_EQ(decode_proof_value(text), signature) << text.size();
  }
  // Proof values come from peers: a text far longer than any signature is refused on its
  // length. Decoding it first took seconds of one worker's time per credential.
  auto vc = signed_email();
  // The digit "2" belongs to the base58 alphabet, so the text can only be refused for its length
  // and not for a bad character.
  vc.proof.proof_value = "z" + std::string(200'000, '2');
  ASSERT_FALSE(vc.validate());
  EXPECT_EQ(vc.validate().error(), SdkErrorKind::CredentialSignatureInvalid);
}

TEST_F(CredentialFixture, IssuingSignsAtTheBuildersTimeWithTheIssuersMethod) {
  auto c = make_credential(ixom_of(identity), Address::key(subject_key.public_key), "EmailCredential");
  // Zero is a real time, the start of 1970, and must not be treated as a missing signing time.
  c.signing_time = 0;
  // A document-method issuer names the key under the identity: the same record a verifier's
  // independent construction gives.
  auto issued = vumo::core::credential::credential::issue(c, assertion);
  ASSERT_TRUE(issued) << issued.error().name();
  EXPECT_EQ(*issued, issue(c, assertion, 0));
  EXPECT_EQ(issued->proof.created, "1970-01-01T00:00:00Z");
  EXPECT_TRUE(issued->validate());

  // An empty error means that issuing must succeed; an empty signing_time is handed to the builder
  // as it is.
  struct Case {
    const char* name;
    std::string issuer;
    std::optional<std::int64_t> signing_time;
    std::optional<SdkErrorKind> error;
  };
  const auto other = keypair::SigningKeyPair::generate();
  // A key-method issuer can only sign with its own key. Another key gives CredentialIssuerMissing,
  // and a missing time gives CredentialSignerMissing, so neither case has an error kind of its
  // own.
  for (const auto& k : {Case{"key issuer of the key", Address::key(assertion.public_key).fmt(), 5, std::nullopt},
                        Case{"key issuer of another key", Address::key(other.public_key).fmt(), 5,
                             SdkErrorKind::CredentialIssuerMissing},
                        Case{"no signing time", Address::key(assertion.public_key).fmt(), std::nullopt,
                             SdkErrorKind::CredentialSignerMissing}}) {
    SCOPED_TRACE(k.name);
    // Only issuer and signing time are overwritten; the type, subject and other fields of c stay
    // the same for all cases.
    c.issuer = k.issuer;
    c.signing_time = k.signing_time;
    auto made = vumo::core::credential::credential::issue(c, assertion);
    if (k.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), *k.error);
      continue;
    }
    ASSERT_TRUE(made) << made.error().name();
    EXPECT_EQ(made->proof.verification_method, k.issuer);
    EXPECT_TRUE(made->validate());
  }
}

// Unlike the plain store above, this variant works without address_create being called first,
// because it adds the bearer's address itself.
TEST_F(StoreFixture, StoringForAnAccountInternsTheBearerToo) {
  const auto vc = signed_email();
  const auto stored = [&] {
    return vumo::core::credential::credential::store_interning_bearer(
        *connection, *Address::parse(vc.issuer), *vc.subject_address(), encode_type_list(vc.type), *vc.hash(),
        *vc.to_json());
  };
  ASSERT_TRUE(stored());
  EXPECT_EQ(credentials_of_type(encode_type_list(vc.type)).size(), 1u);
  // On the second call the bearer is already known, and the credential itself is the duplicate. It
  // is still refused, and the count stays at one.
  EXPECT_EQ(stored().error(), SdkErrorKind::StorageConstraint);
  EXPECT_EQ(credentials_of_type(encode_type_list(vc.type)).size(), 1u);
}
