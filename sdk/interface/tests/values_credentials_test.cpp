// The credential family of the flat interface: presets, addresses, exchanges, builders,
// verifiable credentials and presentations, and the trusted issuer registry. Signing is the
// account's; here the core signs the unsigned records the builders make, as the account does.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../core/tests/credential/test_support.hpp"
#include "credentials/records.hpp"
#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"
#include "owned_handle.hpp"
#include "vumo.h"

using namespace vumo::core;
using vumo::core::credential::Address;

namespace {

using vumo::interface::testing::Owned;

using Key = Owned<vumo_signing_public_key, vumo_signing_public_key_destroy>;
using CredentialAddress = Owned<vumo_credential_address, vumo_credential_address_destroy>;
using Text = Owned<vumo_string_buffer, vumo_string_buffer_destroy>;
using CredentialBuilder = Owned<vumo_credential_builder, vumo_credential_builder_destroy>;
using UnsignedCredential = Owned<vumo_credential, vumo_credential_destroy>;
using Credential = Owned<vumo_verifiable_credential, vumo_verifiable_credential_destroy>;
using PresentationBuilder = Owned<vumo_presentation_builder, vumo_presentation_builder_destroy>;
using UnsignedPresentation = Owned<vumo_presentation, vumo_presentation_destroy>;
using Presentation = Owned<vumo_verifiable_presentation, vumo_verifiable_presentation_destroy>;
using Registry = Owned<vumo_trusted_issuer_registry, vumo_trusted_issuer_registry_destroy>;
using Addresses = Owned<vumo_collection_credential_address, vumo_collection_credential_address_destroy>;

// Collections and buffers of other families are read through their records here.
template <class Collection>
std::vector<std::string> names(Collection* collection) {
  // Takes ownership: the strings are copied out and the collection is deleted, so pass a freshly
  // returned collection and don't touch it afterwards. EXPECT is used because gtest's ASSERT
  // macros can't be used in a function that returns a value; the explicit return then keeps a null
  // from being dereferenced below.
  EXPECT_NE(collection, nullptr);
  if (collection == nullptr) return {};
  std::vector<std::string> out;
  for (const auto& element : collection->elements) out.push_back(*element);
  delete collection;
  return out;
}

// Copies by range, so zero bytes inside the buffer survive, then frees the buffer. There is no
// null check here: callers assert the call that filled the buffer first, or pass a result they
// expect to be present.
std::string text_of(vumo_bytes_buffer* buffer) {
  std::string out(buffer->bytes.begin(), buffer->bytes.end());
  delete buffer;
  return out;
}

// The string overload reads through the C pointer, so the text ends at the first NUL. A null
// buffer is recorded as a failure and comes back as "<null>", which lets the caller's comparison
// fail with readable text instead of crashing. The copy has to be made before the destroy, since
// the pointer belongs to the buffer.
std::string text_of(vumo_string_buffer* buffer) {
  EXPECT_NE(buffer, nullptr);
  if (buffer == nullptr) return "<null>";
  std::string out = vumo_string_buffer_ptr(buffer);
  vumo_string_buffer_destroy(buffer);
  return out;
}

// Passes the raw public half through the interface's own constructor. Many tests write
// key_of(x).get() inside a call; that temporary lives only until the end of the full statement, so
// the callee must copy the bytes rather than keep the pointer.
Key key_of(const keypair::SigningKeyPair& pair) {
  vumo_signing_public_key* key = nullptr;
  EXPECT_EQ(vumo_signing_public_key_from_bytes(&key, pair.public_key.data(), pair.public_key.size()), STATUS_OK);
  return Key(key);
}

// For text that must decode. A failure prints the text but does not stop the test, and the handle
// then owns null, because a failed decode leaves the out pointer unwritten (see DecodeFailures).
CredentialAddress decoded(const std::string& text) {
  vumo_credential_address* address = nullptr;
  EXPECT_EQ(vumo_credential_address_decode(text.c_str(), &address), STATUS_OK) << text;
  return CredentialAddress(address);
}

std::string hex(const keypair::SigningKeyPair& pair) { return encoding::hex_encode(pair.public_key); }

// Each Keys object generates four fresh pairs, so tests can compare against the members but never
// against fixed key bytes. The identity pair goes into the DID, while the matching _key pair is a
// separate key acting for that identity; keeping them distinct exposes code that confuses the two.
struct Keys {
  keypair::SigningKeyPair issuer = keypair::SigningKeyPair::generate();
  keypair::SigningKeyPair issuer_key = keypair::SigningKeyPair::generate();
  keypair::SigningKeyPair holder = keypair::SigningKeyPair::generate();
  keypair::SigningKeyPair holder_key = keypair::SigningKeyPair::generate();
};

// An e-mail credential from `issuer_key` of the issuer's identity about `subject`.
CredentialBuilder email_builder(const Keys& k, const vumo_credential_address* subject) {
  CredentialBuilder b(vumo_credential_builder_init());
  auto* types = vumo_credential_type_email();
  vumo_credential_builder_credential_type(b.get(), types);
  // The preset is freed as soon as it has been set, so the builder has to hold its own copy of the
  // type names.
  delete types;
  vumo_credential_builder_credential_subject(b.get(), subject);
  vumo_credential_builder_credential_subject_claim(b.get(), "email", "ada@example.org");
  // Carries a number and a boolean, which the string claim setter cannot express. The "id" in it
  // must be dropped: the read-back test expects the claims to show the address of `subject`, not
  // this text.
  const std::string claims = R"({"id":"did:key:zignored","age":36,"verified":true})";
  vumo_credential_builder_credential_subject_json(b.get(), reinterpret_cast<const uint8_t*>(claims.data()),
                                                  claims.size());
  const auto issuer = Key(key_of(k.issuer));
  // The issuer is named by identity alone. The key that signs is given separately to sign_with,
  // and the signer read back later is the two joined: the identity plus issuer_key.
  CredentialAddress issuer_address(vumo_credential_address_ixom(issuer.get()));
  vumo_credential_builder_issuer(b.get(), issuer_address.get());
  // The window runs from 2025-01-01T00:00:00Z to 2026-01-01T00:00:00Z (31,536,000 seconds, 365
  // days). Signing is set 100 seconds after the start, so the created time and valid_from can't be
  // mistaken for each other when read back.
  vumo_credential_builder_valid_from(b.get(), 1735689600);
  vumo_credential_builder_valid_until(b.get(), 1767225600);
  vumo_credential_builder_sign_with(b.get(), key_of(k.issuer_key).get(), 1735689700);
  return b;
}

// What the account's issuing does with an unsigned credential.
Credential sign(const vumo_credential* unsigned_credential, const keypair::SigningKeyPair& key) {
  // Dereferences signing_time, so the record must come from a finish that succeeded: without
  // sign_with, finish reports STATUS_CREDENTIAL_SIGNER_MISSING. The key must be the pair whose
  // public half went to sign_with. The unsigned record is only read and stays with its owner.
  return Credential(new vumo_verifiable_credential{
      credential::testing::issue(unsigned_credential->credential, key, *unsigned_credential->credential.signing_time)});
}

Credential issued_email(const Keys& k, const vumo_credential_address* subject) {
  auto b = email_builder(k, subject);
  vumo_credential* c = nullptr;
  EXPECT_EQ(vumo_credential_builder_finish(b.get(), &c), STATUS_OK);
  // Owns the unsigned record until the function returns. The signed credential is built before
  // this is destroyed and must not depend on it.
  UnsignedCredential owned(c);
  return sign(c, k.issuer_key);
}

Presentation sign(const vumo_presentation* unsigned_presentation,
                  const std::vector<credential::SigningKeyEntry>& entries) {
  // Signs 100 seconds after the credentials' own signing time. `entries` pairs an address with the
  // key that signs for it, and a test may leave one out on purpose: signing still succeeds and the
  // gap shows up only in validation.
  auto signed_presentation = unsigned_presentation->presentation.sign(entries, 1735689800);
  // The streamed message is evaluated only when the check fails, which is when there is an error
  // to name.
  EXPECT_TRUE(signed_presentation) << signed_presentation.error().name();
  return Presentation(new vumo_verifiable_presentation{std::move(*signed_presentation)});
}

}  // namespace

TEST(CredentialTypes, PresetsHoldTheirNamesInOrder) {
  using CredentialPreset = vumo_collection_credential_type* (*)();
  // Holds the functions rather than their results, because names() consumes what it is given and
  // each call must produce a new collection. Order is part of the expectation: validation rejects
  // a credential whose first type is not "VerifiableCredential".
  const std::vector<std::pair<CredentialPreset, std::vector<std::string>>> credential_presets = {
      {vumo_credential_type_default, {"VerifiableCredential"}},
      {vumo_credential_type_passport, {"VerifiableCredential", "PassportCredential"}},
      {vumo_credential_type_liveness, {"VerifiableCredential", "LivenessCredential"}},
      {vumo_credential_type_email, {"VerifiableCredential", "EmailCredential"}},
      {vumo_credential_type_phone, {"VerifiableCredential", "PhoneCredential"}},
      {vumo_credential_type_organisation, {"VerifiableCredential", "OrganisationCredential"}},
      {vumo_credential_type_application, {"VerifiableCredential", "ApplicationCredential"}},
      {vumo_credential_type_application_install, {"VerifiableCredential", "ApplicationInstallCredential"}},
  };
  for (const auto& [preset, expected] : credential_presets) EXPECT_EQ(names(preset()), expected);

  using PresentationPreset = vumo_collection_presentation_type* (*)();
  const std::vector<std::pair<PresentationPreset, std::vector<std::string>>> presentation_presets = {
      {vumo_presentation_type_default, {"VerifiablePresentation"}},
      {vumo_presentation_type_passport, {"VerifiablePresentation", "PassportPresentation"}},
      {vumo_presentation_type_liveness, {"VerifiablePresentation", "LivenessPresentation"}},
      {vumo_presentation_type_application_install, {"VerifiablePresentation", "ApplicationInstallPresentation"}},
  };
  for (const auto& [preset, expected] : presentation_presets) EXPECT_EQ(names(preset()), expected);
}

// Walks through an identity alone, an identity with a signing key, and a bare key. For each it
// checks the method, the parts read back, the text and the decode of that text.
TEST(CredentialAddress, ThreeFormsEncodeAndDecode) {
  const auto identity = keypair::SigningKeyPair::generate();
  const auto key = keypair::SigningKeyPair::generate();
  const Key identity_key = key_of(identity), signing_key = key_of(key);

  CredentialAddress plain(vumo_credential_address_ixom(identity_key.get()));
  EXPECT_EQ(vumo_credential_address_method(plain.get()), METHOD_IXOM);
  // An identity without a named key reports null here rather than falling back to the identity
  // key.
  EXPECT_EQ(vumo_credential_address_signing_key(plain.get()), nullptr);
  const std::string plain_text = "did:ixom:" + hex(identity);
  EXPECT_EQ(text_of(vumo_credential_address_encode(plain.get())), plain_text);
  // Everything from the "?" on is dropped, including the fragment behind it. Without that, "#x"
  // would be read as a signing key and fail, since a fragment directly after the identity is hex
  // key text.
  auto back = decoded(plain_text + "?service=files#x");
  EXPECT_EQ(back->address, plain->address);
  EXPECT_EQ(vumo_credential_address_signing_key(back.get()), nullptr);

  CredentialAddress with_key(vumo_credential_address_ixom_with_key(identity_key.get(), signing_key.get()));
  EXPECT_EQ(text_of(vumo_credential_address_encode(with_key.get())), plain_text + "#" + hex(key));
  // With both parts present, the address accessor gives the identity and the signing-key accessor
  // gives the key after the "#". Each call returns a new handle that the caller owns.
  Key address(vumo_credential_address_address(with_key.get())), named(vumo_credential_address_signing_key(with_key.get()));
  EXPECT_EQ(address->bytes, identity.public_key);
  EXPECT_EQ(named->bytes, key.public_key);
  EXPECT_EQ(decoded(plain_text + "#" + hex(key))->address, with_key->address);

  CredentialAddress bare(vumo_credential_address_key(signing_key.get()));
  EXPECT_EQ(vumo_credential_address_method(bare.get()), METHOD_KEY);
  // In the bare form one key plays both parts, so the two accessors return equal bytes.
  Key bare_address(vumo_credential_address_address(bare.get())), bare_key(vumo_credential_address_signing_key(bare.get()));
  EXPECT_EQ(bare_address->bytes, key.public_key);
  EXPECT_EQ(bare_key->bytes, key.public_key);
  const std::string bare_text = text_of(vumo_credential_address_encode(bare.get()));
  // An Ed25519 did:key starts with "z6Mk": "z" marks base58btc, and the next characters come from
  // the key-type prefix placed before the 32 key bytes. Checking it catches a missing or wrong
  // prefix, which a plain round trip would not.
  EXPECT_TRUE(bare_text.starts_with("did:key:z6Mk")) << bare_text;
  auto bare_back = decoded(bare_text);
  EXPECT_EQ(vumo_credential_address_method(bare_back.get()), METHOD_KEY);
  EXPECT_EQ(bare_back->address, bare->address);

  // A key-method address over bytes that are no signing key has no DID text.
  const std::vector<uint8_t> exchange_like(33, 1);
  vumo_signing_public_key* odd = nullptr;
  // The constructor accepts 33 bytes, so the wrong size can only come to light when the address is
  // turned into text.
  ASSERT_EQ(vumo_signing_public_key_from_bytes(&odd, exchange_like.data(), exchange_like.size()), STATUS_OK);
  CredentialAddress odd_address(vumo_credential_address_key(odd));
  // The key goes before the address is used, so the address must hold its own bytes. The encode
  // below returns null, which leaves nothing to free.
  vumo_signing_public_key_destroy(odd);
  EXPECT_EQ(vumo_credential_address_encode(odd_address.get()), nullptr);
}

TEST(CredentialAddress, DecodeFailures) {
  const auto key = keypair::SigningKeyPair::generate();
  // The key and address handles here are temporaries that live until the end of this statement,
  // long enough for encode to run and for text_of to copy and free its result.
  const std::string bare_text = text_of(vumo_credential_address_encode(
      CredentialAddress(vumo_credential_address_key(key_of(key).get())).get()));
  // Separate statuses tell the broken part apart. "did:ixom" lacks its third part; the scheme is
  // case-sensitive; a did:key takes no fragment. substr(9) cuts "did:key:z" so the "z" is lost,
  // and "z111" is valid base58 for three zero bytes, which is no key. "zz" replaces two hex
  // digits, so the length stays right and only the digits are bad; "#00" is good hex but one byte
  // long.
  const std::vector<std::pair<std::string, vumo_status>> cases = {
      {"no colon at all", STATUS_DID_ADDRESS_INVALID},
      {"did:ixom", STATUS_DID_ADDRESS_INVALID},
      {"DID:ixom:" + hex(key), STATUS_DID_ADDRESS_SCHEME_INVALID},
      {"did:web:example.org", STATUS_DID_ADDRESS_METHOD_INVALID},
      {bare_text + "#" + hex(key), STATUS_DID_ADDRESS_INVALID},
      {"did:key:" + bare_text.substr(9), STATUS_DID_ADDRESS_INVALID},
      {"did:key:z111", STATUS_DID_ADDRESS_INVALID},
      {"did:ixom:zz" + hex(key).substr(2), STATUS_KEY_PAIR_DECODE_INVALID_DATA},
      {"did:ixom:" + hex(key) + "#00", STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH},
      {"did:ixom:\xff", STATUS_PARAMETER_INVALID_UTF8},
  };
  for (const auto& [text, status] : cases) {
    // A marker address that is never dereferenced. It proves that a failed decode doesn't write
    // the out pointer at all; starting from null would not tell "left alone" from "set to null".
    vumo_credential_address* untouched = reinterpret_cast<vumo_credential_address*>(0x1);
    EXPECT_EQ(vumo_credential_address_decode(text.c_str(), &untouched), status) << text;
    EXPECT_EQ(untouched, reinterpret_cast<vumo_credential_address*>(0x1)) << text;
  }
}

TEST(CredentialExchange, AccessorsAndCollection) {
  auto* collection = new vumo_collection_credential_exchange{};
  // Pushes the record straight into the collection, with its fields in the order counterparty
  // address, credential hash, licence bytes, time. The address and hash have different lengths and
  // fill bytes, so an accessor that returns the wrong one is noticed.
  collection->push(vumo_credential_exchange{vumo_bytes(33, 0), vumo_bytes(32, 7), vumo_bytes{1, 2, 3}, 1735689600});
  ASSERT_EQ(vumo_collection_credential_exchange_len(collection), 1u);
  // Index 1 equals the length, the first value out of range, and gives null instead of an error.
  EXPECT_EQ(vumo_collection_credential_exchange_at(collection, 1), nullptr);
  // Two reads of the same index must give two separate objects, each freed by the caller. The
  // collection and the second copy are destroyed before the first is read, so the first has to
  // stand on its own.
  vumo_credential_exchange* first = vumo_collection_credential_exchange_at(collection, 0);
  vumo_credential_exchange* second = vumo_collection_credential_exchange_at(collection, 0);
  ASSERT_NE(first, second);
  vumo_collection_credential_exchange_destroy(collection);
  vumo_credential_exchange_destroy(second);

  Key with(vumo_credential_exchange_with_address(first));
  EXPECT_EQ(with->bytes, vumo_bytes(33, 0));
  EXPECT_EQ(text_of(vumo_credential_exchange_credential_hash(first)), std::string(32, '\x07'));
  EXPECT_EQ(vumo_credential_exchange_shared_at(first), 1735689600);
  EXPECT_EQ(vumo_credential_exchange_under_license(first), nullptr);  // even with a licence held
  vumo_credential_exchange_destroy(first);
}

TEST(CredentialBuilder, FinishTableAndSetters) {
  Keys k;
  // The temporary key is gone after this statement while the address serves the whole test, so the
  // address must keep its own copy of the bytes.
  CredentialAddress subject(vumo_credential_address_key(key_of(k.holder).get()));
  CredentialAddress issuer(vumo_credential_address_ixom(key_of(k.issuer).get()));
  auto* types = vumo_credential_type_email();
  // Runs finish and frees whatever it made, checking each time that a record comes back exactly
  // when the status is STATUS_OK. Destroying null after a failure is allowed, so no branch is
  // needed.
  const auto finish = [](const vumo_credential_builder* b) {
    vumo_credential* c = nullptr;
    const vumo_status status = vumo_credential_builder_finish(b, &c);
    EXPECT_EQ(c == nullptr, status != STATUS_OK);
    vumo_credential_destroy(c);
    return status;
  };

  // Filled step by step, each finish reports the first field still missing.
  CredentialBuilder b(vumo_credential_builder_init());
  EXPECT_EQ(finish(b.get()), STATUS_CREDENTIAL_TYPE_MISSING);
  vumo_credential_builder_credential_subject(b.get(), subject.get());
  // A subject alone changes nothing, because the type is checked first. The order these steps and
  // the next builder pin down is type, subject, issuer, valid_from, signer.
  EXPECT_EQ(finish(b.get()), STATUS_CREDENTIAL_TYPE_MISSING);
  vumo_credential_builder_credential_type(b.get(), types);
  EXPECT_EQ(finish(b.get()), STATUS_CREDENTIAL_ISSUER_MISSING);
  vumo_credential_builder_issuer(b.get(), issuer.get());
  EXPECT_EQ(finish(b.get()), STATUS_CREDENTIAL_VALID_FROM_MISSING);
  vumo_credential_builder_valid_from(b.get(), INT64_MAX);  // outside the calendar: ignored
  EXPECT_EQ(finish(b.get()), STATUS_CREDENTIAL_VALID_FROM_MISSING);
  vumo_credential_builder_valid_from(b.get(), 1735689600);
  EXPECT_EQ(finish(b.get()), STATUS_CREDENTIAL_SIGNER_MISSING);
  vumo_credential_builder_sign_with(b.get(), key_of(k.issuer).get(), 1735689700);
  EXPECT_EQ(finish(b.get()), STATUS_OK);
  EXPECT_EQ(finish(b.get()), STATUS_OK);  // the builder stays as it was
  // The builder stores the time as text: 1735689600 seconds becomes midnight UTC on the first day
  // of 2025. The earlier INT64_MAX left no trace.
  EXPECT_EQ(b->builder.valid_from, "2025-01-01T00:00:00Z");

  CredentialBuilder without_subject(vumo_credential_builder_init());
  vumo_credential_builder_credential_type(without_subject.get(), types);
  const std::string only_id = R"({"id":"did:ixom:00"})";
  // An "id" that arrives through the JSON setter is skipped, so this builder still has no subject.
  vumo_credential_builder_credential_subject_json(without_subject.get(),
                                                  reinterpret_cast<const uint8_t*>(only_id.data()), only_id.size());
  EXPECT_EQ(finish(without_subject.get()), STATUS_CREDENTIAL_SUBJECT_MISSING);
  // The same "id" given through the claim setter does count as the subject, and finish moves on to
  // the missing issuer. Finish accepts this short value, so it checks here that a subject is
  // present, not that it is a full address.
  vumo_credential_builder_credential_subject_claim(without_subject.get(), "id", "did:ixom:00");
  EXPECT_EQ(finish(without_subject.get()), STATUS_CREDENTIAL_ISSUER_MISSING);

  // The second subject and the second value of a claim win; text that is not UTF-8 is ignored.
  CredentialAddress other(vumo_credential_address_key(key_of(k.holder_key).get()));
  vumo_credential_builder_credential_subject(b.get(), other.get());
  vumo_credential_builder_credential_subject_claim(b.get(), "email", "first@example.org");
  vumo_credential_builder_credential_subject_claim(b.get(), "email", "second@example.org");
  vumo_credential_builder_credential_subject_claim(b.get(), "email", "\xc3");
  vumo_credential_builder_credential_subject_claim(b.get(), "\xc3", "x");
  // Two inputs the JSON setter has to ignore whole: valid JSON that is not an object, and a valid
  // object followed by other text. Had the second been taken up to its closing brace, a claim "a"
  // would appear and the count below would be 3 instead of 2.
  const std::string array = "[1]", trailing = R"({"a":1} b)";
  vumo_credential_builder_credential_subject_json(b.get(), reinterpret_cast<const uint8_t*>(array.data()), array.size());
  vumo_credential_builder_credential_subject_json(b.get(), reinterpret_cast<const uint8_t*>(trailing.data()),
                                                  trailing.size());
  const auto& claims = b->builder.credential_subject;
  EXPECT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims.at("id"), credential::JsonValue(other->address.fmt()));
  EXPECT_EQ(claims.at("email"), credential::JsonValue("second@example.org"));
  // Freed only here because both builders in this test were given the same collection.
  delete types;
}

TEST(VerifiableCredential, SignedCredentialReadsBackAndRoundTrips) {
  Keys k;
  CredentialAddress subject(vumo_credential_address_key(key_of(k.holder).get()));
  const auto vc = issued_email(k, subject.get());
  ASSERT_EQ(vumo_verifiable_credential_validate(vc.get()), STATUS_OK);

  // Runs on the freshly signed credential and again on the decoded one, so a field lost in
  // encoding shows up in the second run. An ASSERT inside the lambda leaves only the lambda, and
  // the test goes on.
  const auto read_back = [&](const vumo_verifiable_credential* c) {
    EXPECT_EQ(names(vumo_verifiable_credential_type_of(c)), (std::vector<std::string>{"VerifiableCredential", "EmailCredential"}));
    CredentialAddress read_subject(vumo_verifiable_credential_credential_subject(c));
    ASSERT_NE(read_subject, nullptr);
    EXPECT_EQ(read_subject->address, subject->address);
    CredentialAddress read_issuer(vumo_verifiable_credential_issuer(c));
    ASSERT_NE(read_issuer, nullptr);
    EXPECT_EQ(read_issuer->address.address, k.issuer.public_key);
    EXPECT_EQ(text_of(vumo_verifiable_credential_credential_subject_claim(c, "email")), "ada@example.org");
    // The claim accessor answers only for string claims. A number, an absent name and a name that
    // is not UTF-8 all read as null, so null does not prove that the claim is missing; the field
    // list or the JSON form does.
    EXPECT_EQ(vumo_verifiable_credential_credential_subject_claim(c, "age"), nullptr);  // a number
    EXPECT_EQ(vumo_verifiable_credential_credential_subject_claim(c, "absent"), nullptr);
    // The literal is split because a hex escape takes as many hex digits as follow: in "\xffail"
    // the "a" would join the escape and the value would no longer fit in a char.
    EXPECT_EQ(vumo_verifiable_credential_credential_subject_claim(c, "em\xff" "ail"), nullptr);
    auto fields = names(vumo_verifiable_credential_credential_subject_claim_fields(c));
    // Sorted so the check covers which fields exist and not the order they are listed in.
    std::sort(fields.begin(), fields.end());
    EXPECT_EQ(fields, (std::vector<std::string>{"age", "email", "id", "verified"}));
    const auto claims = nlohmann::json::parse(text_of(vumo_verifiable_credential_credential_subject_json(c)));
    // JSON objects compare without regard to member order. The "id" is the subject's address,
    // which shows that "did:key:zignored" from the builder's JSON was dropped, and the number and
    // boolean keep their types.
    EXPECT_EQ(claims, (nlohmann::json{{"id", subject->address.fmt()}, {"email", "ada@example.org"}, {"age", 36}, {"verified", true}}));
    EXPECT_EQ(vumo_verifiable_credential_valid_from(c), 1735689600);
    EXPECT_EQ(vumo_verifiable_credential_valid_until(c), 1767225600);
    EXPECT_EQ(vumo_verifiable_credential_created(c), 1735689700);
    vumo_credential_address* signer = nullptr;
    ASSERT_EQ(vumo_verifiable_credential_signer(c, &signer), STATUS_OK);
    // The issuer field holds the identity alone, while the signer taken from the proof also names
    // the key that signed.
    EXPECT_EQ(signer->address, Address::ixom(k.issuer.public_key, k.issuer_key.public_key));
    vumo_credential_address_destroy(signer);
    vumo_signing_public_key* signing_key = nullptr;
    ASSERT_EQ(vumo_verifiable_credential_signing_key(c, &signing_key), STATUS_OK);
    EXPECT_EQ(signing_key->bytes, k.issuer_key.public_key);
    vumo_signing_public_key_destroy(signing_key);
  };
  read_back(vc.get());

  vumo_bytes_buffer* encoded = nullptr;
  ASSERT_EQ(vumo_verifiable_credential_encode(vc.get(), &encoded), STATUS_OK);
  const std::string json = text_of(encoded);
  const auto parsed = nlohmann::json::parse(json);  // an independent reader agrees on the form
  EXPECT_EQ(parsed["credentialSubject"]["email"], "ada@example.org");
  EXPECT_EQ(parsed["proof"]["cryptosuite"], "jcs-eddsa-2022");
  // JSON whitespace after the closing brace is accepted, while the loop below shows that any other
  // tail is not.
  const std::string padded = json + " \t\r\n";
  vumo_verifiable_credential* back = nullptr;
  ASSERT_EQ(vumo_verifiable_credential_decode(&back, reinterpret_cast<const uint8_t*>(padded.data()), padded.size()),
            STATUS_OK);
  Credential owned_back(back);
  EXPECT_EQ(vumo_verifiable_credential_validate(back), STATUS_OK);
  read_back(back);

  // One byte too many, JSON of the wrong kind, no input, and a document without its closing brace.
  // They share one status, and none of them may produce a record.
  for (const std::string& bad : {json + "x", std::string("[]"), std::string(""), json.substr(0, json.size() - 1)}) {
    vumo_verifiable_credential* untouched = nullptr;
    EXPECT_EQ(vumo_verifiable_credential_decode(&untouched, reinterpret_cast<const uint8_t*>(bad.data()), bad.size()),
              STATUS_CREDENTIAL_ENCODING_INVALID);
    EXPECT_EQ(untouched, nullptr);
  }
}

TEST(VerifiableCredential, ValidationAndReadFailures) {
  Keys k;
  CredentialAddress subject(vumo_credential_address_key(key_of(k.holder).get()));
  const auto vc = issued_email(k, subject.get());
  using Record = credential::VerifiableCredential;
  // Each case edits one field of a valid record. The edits change signed content too, so the
  // specific statuses show that those checks run before the signature check; the altered e-mail
  // breaks no other rule and only the signature catches it. The type case holds the right names in
  // the wrong order, and an end equal to the start counts as an empty window. In the issuer case
  // the proof still names the old identity.
  const std::vector<std::pair<std::function<void(Record&)>, vumo_status>> cases = {
      {[](Record& c) { c.context = {"https://example.org"}; }, STATUS_CREDENTIAL_CONTEXT_MISSING},
      {[](Record& c) { c.type = {"EmailCredential", "VerifiableCredential"}; }, STATUS_CREDENTIAL_TYPE_MISSING},
      {[](Record& c) { c.valid_until = c.valid_from; }, STATUS_CREDENTIAL_VALID_UNTIL_INVALID},
      {[](Record& c) { c.credential_subject["email"] = credential::JsonValue("eve@example.org"); },
       STATUS_CREDENTIAL_SIGNATURE_INVALID},
      {[&](Record& c) { c.issuer = "did:ixom:" + hex(k.holder); }, STATUS_CREDENTIAL_SIGNER_MISMATCH},
      {[&](Record& c) { c.proof.verification_method = "did:ixom:" + hex(k.issuer); }, STATUS_CREDENTIAL_SIGNER_MISSING},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh copy for each case keeps one edit from hiding the next. It lives on the stack, so it
    // must not go to the destroy function, which is for records the interface handed out.
    vumo_verifiable_credential tampered{vc->credential};
    cases[i].first(tampered.credential);
    EXPECT_EQ(vumo_verifiable_credential_validate(&tampered), cases[i].second) << i;
  }

  // A verification method without a key names no signing key, and unreadable fields read as
  // absent.
  vumo_verifiable_credential odd{vc->credential};
  odd.credential.proof.verification_method = "did:ixom:" + hex(k.issuer);
  odd.credential.issuer = "not a did";
  odd.credential.valid_from = "yesterday";
  odd.credential.valid_until.reset();
  odd.credential.credential_subject["id"] = credential::JsonValue(5);
  vumo_signing_public_key* key = nullptr;
  EXPECT_EQ(vumo_verifiable_credential_signing_key(&odd, &key), STATUS_CREDENTIAL_SIGNER_MISSING);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(vumo_verifiable_credential_issuer(&odd), nullptr);
  EXPECT_EQ(vumo_verifiable_credential_credential_subject(&odd), nullptr);
  // Zero stands for both an unreadable time and an absent one, so a caller can't tell either of
  // them from a real time of 0.
  EXPECT_EQ(vumo_verifiable_credential_valid_from(&odd), 0);
  EXPECT_EQ(vumo_verifiable_credential_valid_until(&odd), 0);
  // The length is explicit (3 + 1 + 6 = 10) because building from the bare literal would stop at
  // the NUL. Such a name can't pass through a C string intact, so the call returns null for the
  // whole list instead of a shortened name.
  odd.credential.type.push_back(std::string("nul\0inside", 10));
  EXPECT_EQ(vumo_verifiable_credential_type_of(&odd), nullptr);
}

TEST(VerifiableCredential, CollectionHoldsIndependentCopies) {
  Keys k;
  CredentialAddress subject(vumo_credential_address_key(key_of(k.holder).get()));
  auto vc = issued_email(k, subject.get());
  auto* collection = vumo_collection_verifiable_credential_init();
  EXPECT_EQ(vumo_collection_verifiable_credential_len(collection), 0u);
  // Append copies the credential: the source is destroyed on the next line and the collection
  // still holds one entry.
  vumo_collection_verifiable_credential_append(collection, vc.get());
  vc.reset();
  ASSERT_EQ(vumo_collection_verifiable_credential_len(collection), 1u);
  EXPECT_EQ(vumo_collection_verifiable_credential_at(collection, 1), nullptr);
  Credential first(vumo_collection_verifiable_credential_at(collection, 0));
  Credential second(vumo_collection_verifiable_credential_at(collection, 0));
  ASSERT_NE(first.get(), second.get());
  // Copies list their claims in the order of the source.
  EXPECT_EQ(names(vumo_verifiable_credential_credential_subject_claim_fields(first.get())),
            names(vumo_verifiable_credential_credential_subject_claim_fields(second.get())));
  // With the source, the collection and the second copy all gone, the first copy must still
  // validate, so nothing may be shared between them.
  vumo_collection_verifiable_credential_destroy(collection);
  second.reset();
  EXPECT_EQ(vumo_verifiable_credential_validate(first.get()), STATUS_OK);
}

TEST(Presentation, BuilderFinishesAndSignedPresentationValidates) {
  Keys k;
  const auto holder_identity = key_of(k.holder), holder_key = key_of(k.holder_key);
  // The holder names the key it signs with; the credential is about the holder's identity,
  // which that one proof covers (the builder still lists it: the holder names a key, the
  // subject does not).
  CredentialAddress holder(vumo_credential_address_ixom_with_key(holder_identity.get(), holder_key.get()));
  CredentialAddress subject(vumo_credential_address_ixom(holder_identity.get()));
  auto vc = issued_email(k, subject.get());
  auto* types = vumo_presentation_type_default();

  PresentationBuilder b(vumo_presentation_builder_init());
  // Reused for each finish. The two failing calls have nothing to free, and the handle takes
  // ownership only after the one that succeeds.
  vumo_presentation* p = nullptr;
  EXPECT_EQ(vumo_presentation_builder_finish(b.get(), &p), STATUS_PRESENTATION_TYPE_MISSING);
  vumo_presentation_builder_presentation_type(b.get(), types);
  EXPECT_EQ(vumo_presentation_builder_finish(b.get(), &p), STATUS_PRESENTATION_HOLDER_MISSING);
  vumo_presentation_builder_holder(b.get(), holder.get());
  vumo_presentation_builder_credential_add(b.get(), vc.get());
  vc.reset();  // the builder keeps its own copy
  ASSERT_EQ(vumo_presentation_builder_finish(b.get(), &p), STATUS_OK);
  UnsignedPresentation unsigned_presentation(p);
  // Signers lists subjects that need a proof besides the holder's; the holder itself is not in it.
  // Here the entry is the bare identity, which differs from the holder's address by the missing
  // key.
  ASSERT_EQ(p->presentation.signers.size(), 1u);
  EXPECT_EQ(p->presentation.signers[0], subject->address);
  delete types;

  const Address holder_address = holder->address;
  // One entry is enough. The holder signs with a key named under its identity, and validation
  // accepts that proof for the listed subject, which is the same identity without a key.
  const auto vp = sign(p, {{holder_address, k.holder_key}});
  EXPECT_EQ(vumo_verifiable_presentation_validate(vp.get()), STATUS_OK);

  vumo_bytes_buffer* encoded = nullptr;
  ASSERT_EQ(vumo_verifiable_presentation_encode(vp.get(), &encoded), STATUS_OK);
  const std::string json = text_of(encoded);
  // The holder is written in full, including the "#" and the signing key, so a reader can tell
  // which key must match the proof.
  EXPECT_EQ(nlohmann::json::parse(json)["holder"], holder_address.fmt());
  vumo_verifiable_presentation* back = nullptr;
  ASSERT_EQ(vumo_verifiable_presentation_decode(&back, reinterpret_cast<const uint8_t*>(json.data()), json.size()),
            STATUS_OK);
  Presentation owned_back(back);
  EXPECT_EQ(vumo_verifiable_presentation_validate(back), STATUS_OK);
  EXPECT_EQ(names(vumo_verifiable_presentation_type_of(back)), std::vector<std::string>{"VerifiablePresentation"});
  CredentialAddress read_holder(vumo_verifiable_presentation_holder(back));
  EXPECT_EQ(read_holder->address, holder_address);
  // This returns a collection the caller has to destroy. The credential taken from it is a copy in
  // turn, which is why it can be read after the collection is gone.
  auto* credentials = vumo_verifiable_presentation_credentials(back);
  ASSERT_EQ(vumo_collection_verifiable_credential_len(credentials), 1u);
  Credential presented(vumo_collection_verifiable_credential_at(credentials, 0));
  vumo_collection_verifiable_credential_destroy(credentials);
  EXPECT_EQ(text_of(vumo_verifiable_credential_credential_subject_claim(presented.get(), "email")), "ada@example.org");

  // A single trailing comma is enough to refuse the whole document, as with credentials, but under
  // the presentation's own status.
  const std::string broken = json + ",";
  vumo_verifiable_presentation* untouched = nullptr;
  EXPECT_EQ(vumo_verifiable_presentation_decode(&untouched, reinterpret_cast<const uint8_t*>(broken.data()),
                                                broken.size()),
            STATUS_PRESENTATION_ENCODING_INVALID);
  EXPECT_EQ(untouched, nullptr);

  auto* collection = vumo_collection_verifiable_presentation_init();
  vumo_collection_verifiable_presentation_append(collection, vp.get());
  EXPECT_EQ(vumo_collection_verifiable_presentation_len(collection), 1u);
  EXPECT_EQ(vumo_collection_verifiable_presentation_at(collection, 1), nullptr);
  Presentation copy(vumo_collection_verifiable_presentation_at(collection, 0));
  // The entry read from the collection must outlive it, the same ownership rule as for credential
  // collections.
  vumo_collection_verifiable_presentation_destroy(collection);
  EXPECT_EQ(vumo_verifiable_presentation_validate(copy.get()), STATUS_OK);
}

TEST(Presentation, SignersMustIncludeHolderAndEverySubject) {
  Keys k;
  const auto stranger = keypair::SigningKeyPair::generate();
  // The holder is a bare key here, so its address equals the subject of the first credential
  // exactly, and that credential adds no signer.
  CredentialAddress holder(vumo_credential_address_key(key_of(k.holder).get()));
  CredentialAddress other_subject(vumo_credential_address_key(key_of(stranger).get()));
  auto about_holder = issued_email(k, holder.get());
  auto about_other = issued_email(k, other_subject.get());
  auto* types = vumo_presentation_type_default();

  PresentationBuilder b(vumo_presentation_builder_init());
  vumo_presentation_builder_presentation_type(b.get(), types);
  vumo_presentation_builder_holder(b.get(), holder.get());
  vumo_presentation_builder_credential_add(b.get(), about_holder.get());
  vumo_presentation_builder_credential_add(b.get(), about_other.get());
  // The same credential is added a second time on purpose: signers are not merged, so three
  // credentials give two entries, both naming the other subject.
  vumo_presentation_builder_credential_add(b.get(), about_other.get());
  vumo_presentation* p = nullptr;
  ASSERT_EQ(vumo_presentation_builder_finish(b.get(), &p), STATUS_OK);
  UnsignedPresentation owned(p);
  ASSERT_EQ(p->presentation.signers.size(), 2u);  // one entry per credential about another subject
  EXPECT_EQ(p->presentation.signers[0], other_subject->address);
  delete types;

  const Address holder_address = holder->address, other_address = other_subject->address;
  // Signing succeeds with either key missing; validation is what demands the full set. The three
  // cases leave out the holder, then the other subject, then neither. One proof from the stranger
  // satisfies both of its entries. The signed temporary lives until the status has been compared.
  EXPECT_EQ(vumo_verifiable_presentation_validate(sign(p, {{other_address, stranger}}).get()),
            STATUS_PRESENTATION_SIGNER_MISSING);  // the holder did not sign
  EXPECT_EQ(vumo_verifiable_presentation_validate(sign(p, {{holder_address, k.holder}}).get()),
            STATUS_PRESENTATION_SIGNER_MISSING);  // the other subject did not sign
  EXPECT_EQ(vumo_verifiable_presentation_validate(sign(p, {{holder_address, k.holder}, {other_address, stranger}}).get()),
            STATUS_OK);
}

TEST(TrustedIssuerRegistry, GrantRevokeAndLookups) {
  const auto identity = keypair::SigningKeyPair::generate();
  const auto key = keypair::SigningKeyPair::generate();
  const auto identity_key = key_of(identity), signing_key = key_of(key);
  CredentialAddress issuer(vumo_credential_address_ixom(identity_key.get()));
  // A second handle over the same identity, used to show that the registry compares addresses by
  // value and not by pointer.
  CredentialAddress same_issuer(vumo_credential_address_ixom(identity_key.get()));
  CredentialAddress issuer_with_key(vumo_credential_address_ixom_with_key(identity_key.get(), signing_key.get()));
  Registry r(vumo_trusted_issuer_registry_init());
  const int64_t t200 = 200;

  // Start and end are both 200, so the window is empty. The end is passed by pointer, and nullptr
  // means the grant stays open until it is revoked.
  EXPECT_EQ(vumo_trusted_issuer_registry_authority_grant(r.get(), issuer.get(), "T", 200, &t200),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_TIMEFRAME_INVALID);  // before the issuer check
  EXPECT_EQ(vumo_trusted_issuer_registry_authority_grant(r.get(), issuer.get(), "T", 100, nullptr),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_NOT_FOUND);
  vumo_collection_string_buffer* types = nullptr;
  EXPECT_EQ(vumo_trusted_issuer_registry_authority_for(r.get(), issuer.get(), &types),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_NOT_FOUND);
  EXPECT_EQ(vumo_trusted_issuer_registry_authority_revoke(r.get(), issuer.get(), "T", 1),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_NOT_FOUND);
  ASSERT_TRUE(vumo_trusted_issuer_registry_issuer_add(r.get(), issuer.get()));
  EXPECT_FALSE(vumo_trusted_issuer_registry_issuer_add(r.get(), same_issuer.get()));
  // The signing key is part of what identifies an issuer here, so this entry has its own grants
  // and receives none from the bare identity.
  EXPECT_TRUE(vumo_trusted_issuer_registry_issuer_add(r.get(), issuer_with_key.get()));  // a different issuer
  // The issuer is known now but has never held "T", which has a status of its own, different from
  // that of an unknown issuer.
  EXPECT_EQ(vumo_trusted_issuer_registry_authority_revoke(r.get(), issuer.get(), "T", 1),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_NO_AUTHORITY);

  // The order matters, since each step builds on the state left by those before it. "T" opens at
  // 100, and a second grant conflicts while it is open. Revoking at 100 would leave nothing, so it
  // is refused; revoking at 150 closes the window, and with none open a further revoke conflicts.
  // A new grant must start after the last end: 150 is refused, 151 is accepted and stays open. "R"
  // gets its end, 200, in the grant itself.
  const std::vector<std::pair<std::function<vumo_status()>, vumo_status>> steps = {
      {[&] { return vumo_trusted_issuer_registry_authority_grant(r.get(), issuer.get(), "T", 100, nullptr); }, STATUS_OK},
      {[&] { return vumo_trusted_issuer_registry_authority_grant(r.get(), issuer.get(), "T", 200, nullptr); },
       STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_CONFLICT},
      {[&] { return vumo_trusted_issuer_registry_authority_revoke(r.get(), issuer.get(), "T", 100); },
       STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_TIMEFRAME_INVALID},
      {[&] { return vumo_trusted_issuer_registry_authority_revoke(r.get(), issuer.get(), "T", 150); }, STATUS_OK},
      {[&] { return vumo_trusted_issuer_registry_authority_revoke(r.get(), issuer.get(), "T", 160); },
       STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_CONFLICT},
      {[&] { return vumo_trusted_issuer_registry_authority_grant(r.get(), issuer.get(), "T", 150, nullptr); },
       STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_TIMEFRAME_INVALID},
      {[&] { return vumo_trusted_issuer_registry_authority_grant(r.get(), issuer.get(), "T", 151, nullptr); }, STATUS_OK},
      {[&] { return vumo_trusted_issuer_registry_authority_grant(r.get(), issuer.get(), "R", 10, &t200); }, STATUS_OK},
      {[&] { return vumo_trusted_issuer_registry_authority_grant(r.get(), issuer.get(), "\xff", 1, nullptr); },
       STATUS_PARAMETER_INVALID_UTF8},
      {[&] { return vumo_trusted_issuer_registry_authority_revoke(r.get(), issuer.get(), "\xff", 1); },
       STATUS_PARAMETER_INVALID_UTF8},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].first(), steps[i].second) << i;

  // Start is inclusive and end exclusive. After the steps above "T" covers 100 to 149 and then 151
  // onwards, so 150 falls in the gap between the two windows.
  const std::vector<std::pair<int64_t, bool>> times = {{99, false}, {100, true}, {149, true}, {150, false},
                                                      {151, true}, {1'000'000, true}};
  for (const auto& [t, expected] : times)
    EXPECT_EQ(vumo_trusted_issuer_registry_authority_at(r.get(), issuer.get(), "T", t), expected) << t;
  // Time 120 lies inside the first window of "T", so the refusal comes from the issuer: this
  // address has no grants of its own.
  EXPECT_FALSE(vumo_trusted_issuer_registry_authority_at(r.get(), issuer_with_key.get(), "T", 120));
  EXPECT_FALSE(vumo_trusted_issuer_registry_authority_at(r.get(), issuer.get(), "\xff", 120));

  ASSERT_EQ(vumo_trusted_issuer_registry_authority_for(r.get(), issuer.get(), &types), STATUS_OK);
  auto listed = names(types);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"R", "T"}));  // "R" was granted already revoked
  Addresses issuers(vumo_trusted_issuer_registry_issuers(r.get()));
  EXPECT_EQ(vumo_collection_credential_address_len(issuers.get()), 2u);
  EXPECT_TRUE(vumo_trusted_issuer_registry_issuer_remove(r.get(), issuer.get()));
  // Removal also matches by value. The first call took the entry out, so the equal address finds
  // nothing left.
  EXPECT_FALSE(vumo_trusted_issuer_registry_issuer_remove(r.get(), same_issuer.get()));
  // The same question at 120 would have been answered yes before the removal, so the grants go
  // together with the issuer.
  EXPECT_FALSE(vumo_trusted_issuer_registry_authority_at(r.get(), issuer.get(), "T", 120));
}

TEST(TrustedIssuerRegistry, PresetsTrustTheNetworkIssuerFromTheEpoch) {
  EXPECT_EQ(names(vumo_trusted_issuer_registry_default_credential_types()),
            credential::registry::default_credential_types());
  const int64_t epoch = vumo_trusted_issuer_registry_default_issuer_epoch();
  EXPECT_EQ(epoch, 1735689600);
  // Both presets must pass the same checks; the loop calls each function once and the handle frees
  // its registry.
  for (auto* preset : {vumo_trusted_issuer_registry_default_production, vumo_trusted_issuer_registry_default_sandbox}) {
    Registry r(preset());
    Addresses issuers(vumo_trusted_issuer_registry_issuers(r.get()));
    ASSERT_EQ(vumo_collection_credential_address_len(issuers.get()), 1u);
    CredentialAddress issuer(vumo_collection_credential_address_at(issuers.get(), 0));
    // The trusted issuer is an identity without a key. Lookups match the exact address, and a
    // credential's issuer field that names the identity alone, as email_builder writes it, has
    // this form.
    EXPECT_EQ(vumo_credential_address_signing_key(issuer.get()), nullptr);
    for (const auto& type : credential::registry::default_credential_types()) {
      // The epoch is the first second of authority: granted at 1735689600 and refused at
      // 1735689599.
      EXPECT_TRUE(vumo_trusted_issuer_registry_authority_at(r.get(), issuer.get(), type.c_str(), epoch)) << type;
      EXPECT_FALSE(vumo_trusted_issuer_registry_authority_at(r.get(), issuer.get(), type.c_str(), epoch - 1)) << type;
    }
    // The base type appears in each credential preset, so authority over it would say nothing
    // about the specific kind. It is not among the types granted.
    EXPECT_FALSE(vumo_trusted_issuer_registry_authority_at(r.get(), issuer.get(), "VerifiableCredential", epoch));
  }
}

// Anyone can make a well-formed, correctly signed credential about anything; only the
// registry says whether its issuer is believed.
TEST(TrustedIssuerRegistry, ForgedSelfIssuedCredentialValidatesButIsNotTrusted) {
  const auto forger = keypair::SigningKeyPair::generate();
  // One key serves as subject, issuer and signer, which makes the credential consistent in itself:
  // the signer matches the issuer, as validation requires.
  CredentialAddress self(vumo_credential_address_key(key_of(forger).get()));
  CredentialBuilder b(vumo_credential_builder_init());
  auto* types = vumo_credential_type_email();
  vumo_credential_builder_credential_type(b.get(), types);
  delete types;
  vumo_credential_builder_credential_subject(b.get(), self.get());
  vumo_credential_builder_credential_subject_claim(b.get(), "email", "admin@example.org");
  vumo_credential_builder_issuer(b.get(), self.get());
  // Later than the registries' epoch of 1735689600, so the refusal at the end can't be put down to
  // the time.
  vumo_credential_builder_valid_from(b.get(), 1750000000);
  vumo_credential_builder_sign_with(b.get(), key_of(forger).get(), 1750000000);
  vumo_credential* c = nullptr;
  ASSERT_EQ(vumo_credential_builder_finish(b.get(), &c), STATUS_OK);
  UnsignedCredential owned(c);
  const auto forged = sign(c, forger);
  ASSERT_EQ(vumo_verifiable_credential_validate(forged.get()), STATUS_OK);

  // Issuer and time are taken from the credential itself, the way a relying party would ask the
  // registry. The issuer is a key generated in this test, so neither preset contains it.
  CredentialAddress issuer(vumo_verifiable_credential_issuer(forged.get()));
  const int64_t at = vumo_verifiable_credential_valid_from(forged.get());
  for (auto* preset : {vumo_trusted_issuer_registry_default_production, vumo_trusted_issuer_registry_default_sandbox}) {
    Registry r(preset());
    EXPECT_FALSE(vumo_trusted_issuer_registry_authority_at(r.get(), issuer.get(), "EmailCredential", at));
  }
}

// Nothing is asserted: the test passes if each call returns. Code above relies on the rule, such
// as the finish helper that destroys its result even when finish made none.
TEST(CredentialHandles, DestroyNullDoesNothing) {
  vumo_credential_address_destroy(nullptr);
  vumo_collection_credential_address_destroy(nullptr);
  vumo_credential_exchange_destroy(nullptr);
  vumo_collection_credential_exchange_destroy(nullptr);
  vumo_credential_builder_destroy(nullptr);
  vumo_credential_destroy(nullptr);
  vumo_verifiable_credential_destroy(nullptr);
  vumo_collection_verifiable_credential_destroy(nullptr);
  vumo_presentation_builder_destroy(nullptr);
  vumo_presentation_destroy(nullptr);
  vumo_verifiable_presentation_destroy(nullptr);
  vumo_collection_verifiable_presentation_destroy(nullptr);
  vumo_trusted_issuer_registry_destroy(nullptr);
}
