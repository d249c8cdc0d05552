// The account's credential, presentation and exchange-log exports on a real store file: an
// account whose store slot holds an open SQLCipher connection, as configure leaves it, with
// key pairs put in its keychain directly. The network time is frozen, so stamped times show.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "account/handle.hpp"
#include "account_credentials_support.hpp"
#include "credential/store.hpp"
#include "keypair/keypair.hpp"
#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "time/ntp.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface::testing {
namespace {

namespace ntp = core::time::ntp;
namespace storage = core::storage;
using credential::Presentation;
using credential::VerifiableCredential;
using credential::VerifiablePresentation;

// Besides freezing the clock, this value serves as the creation time of stored keys and as a
// signing time. Tests add small offsets to tell later stamps apart: 61 more seconds reads as
// 2026-01-01T00:01:01Z.
constexpr std::int64_t frozen_seconds = 1767225600;  // 2026-01-01T00:00:00Z

ntp::NetworkTime at(std::int64_t seconds) { return ntp::NetworkTime(std::chrono::seconds(seconds)); }

// Gives each test its own store file, an account using it and a stopped clock. The helpers reach
// the store by two routes: `keep`, `keep_identity`, `count` and `execute` talk to the connection
// directly, to set up or inspect what the exports do not offer here, while both `issued` overloads
// and the two store helpers go through the C exports under test. A test therefore puts keys in
// with `keep` before it issues anything that those keys must sign.
class AccountCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time, and tests
    // within one process, from opening the same file. The removal below clears a leftover of an
    // earlier run and does nothing when there is none.
    path_ = std::filesystem::temp_directory_path() /
            ("vumo_account_credentials_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    std::filesystem::remove(path_);
    const std::vector<std::uint8_t> key(32, 0x3c);
    auto opened = storage::Connection::open(path_.string(), key);
    // A fatal failure in SetUp skips the test body, but TearDown still runs. It then finds an
    // empty store slot and a clock that was not frozen.
    ASSERT_TRUE(opened) << opened.error().name();
    // The exports find their store through this slot, so filling it is what makes the account
    // count as configured. The connection is moved into the shared pointer, and `opened` must not
    // be used after this.
    account_.core->storage()->store(std::make_shared<storage::Connection>(std::move(*opened)));
    ntp::testing::freeze(at(frozen_seconds));
  }
  // The frozen time does not belong to the account, so it is released here or it would leak into
  // the next test of the process. The connection is taken out of the slot before the file is
  // removed, so that the account does not keep a connection to a deleted file.
  void TearDown() override {
    ntp::testing::freeze(std::nullopt);
    account_.core->storage()->take();
    std::filesystem::remove(path_);
  }

  // The reference owns nothing. It is good only while the slot holds the connection, which is from
  // the end of SetUp until TearDown takes it.
  storage::Connection& store() { return *account_.core->storage()->load(); }

  // Puts a key pair in the keychain without any export, in a transaction of its own. With the
  // default of 0 the key has no role, which is enough for signing under its own key address; a key
  // that signs for an identity is given a role by `keep_identity`. The assertion ends only this
  // helper on failure, and the test that called it goes on.
  void keep(const SigningKeyPair& key, std::int64_t roles = 0) {
    ASSERT_TRUE(storage::Transaction::run(store(), [&](storage::Connection& c) {
      return storage::query::keypair_signing_create(c, key, roles, frozen_seconds);
    }));
  }

  // An identity the account holds, with `assertion` granted to it under the assertion role.
  void keep_identity(const SigningKeyPair& identity, const SigningKeyPair& assertion) {
    // The assertion key is stored first, so that it exists when the association names it. Of
    // `identity` only the public key is written: its private key never enters the keychain, so a
    // proof made for this identity has to come from the assertion key.
    keep(assertion, KEY_ROLE_ASSERTION);
    ASSERT_TRUE(storage::Transaction::run(store(), [&](storage::Connection& c) -> core::Result<void> {
      // An error here is returned from the transaction's body at once, and no association is tried
      // for an identity that was not created.
      if (auto made = storage::query::identity_create(c, identity.public_key, frozen_seconds); !made) return made;
      return storage::query::keypair_association_create(c, identity.public_key, assertion.public_key, 0);
    }));
  }

  // The statement must yield a first row with a non-NULL integer in column 0, since both the
  // result and the optional inside it are dereferenced. `SELECT COUNT(*)` meets this even on an
  // empty table, where it gives one row holding 0. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::int64_t count(const std::string& sql) {
    auto statement = storage::statement::prepare(store(), sql);
    EXPECT_TRUE(statement);
    EXPECT_TRUE(*storage::statement::step_row(*statement));
    return **storage::statement::column_integer_optional(*statement, 0);
  }

  // For writing rows that the store exports would refuse, such as a credential column that cannot
  // be decoded.
  void execute(const std::string& sql) { ASSERT_TRUE(storage::statement::execute(store(), sql)); }

  // Issues through the export, so the key named in `signer_public_key` must already be in the
  // keychain. The returned record belongs to the caller: the unique_ptr frees it once the
  // credential has been copied out. If issuing fails, the failure is recorded and an empty
  // credential comes back, so the test carries on with that value.
  VerifiableCredential issued(const credential::Credential& c) {
    vumo_credential record{c};
    vumo_verifiable_credential* out = nullptr;
    EXPECT_EQ(vumo_account_credential_issue(&account_, &record, &out), STATUS_OK);
    std::unique_ptr<vumo_verifiable_credential> owned(out);
    return owned ? owned->credential : VerifiableCredential{};
  }

  // Hands the status back unchecked, because tests use it for refusals as much as for successes.
  vumo_status store_credential(const VerifiableCredential& c) {
    vumo_verifiable_credential record{c};
    return vumo_account_credential_store(&account_, &record);
  }

  // Takes the status to expect, so that failing holders can share the helper. When nothing was
  // written, `out` is still null and the answer is nullopt; callers that dereference the result
  // directly do so only where they expect STATUS_OK.
  std::optional<VerifiablePresentation> issued(const Presentation& p, vumo_status expected = STATUS_OK) {
    vumo_presentation record{p};
    vumo_verifiable_presentation* out = nullptr;
    EXPECT_EQ(vumo_account_presentation_issue(&account_, &record, &out), expected);
    std::unique_ptr<vumo_verifiable_presentation> owned(out);
    if (!owned) return std::nullopt;
    return owned->presentation;
  }

  vumo_status store_presentation(const VerifiablePresentation& p) {
    vumo_verifiable_presentation record{p};
    return vumo_account_presentation_store(&account_, &record);
  }

  std::filesystem::path path_;
  // Default-constructed: SetUp fills nothing but its store slot. The unconfigured test at the end
  // uses an account in the state this one has before SetUp.
  vumo_account account_;
};

// A credential signed by the core alone, for inputs the account need not hold keys of.
VerifiableCredential signed_by(const credential::Credential& c, const SigningKeyPair& key) {
  // The key is passed straight to the core, so neither the keychain nor the store is involved.
  // Tests use this for issuers that must stay unknown to the account, and for credentials whose
  // subject is deliberately odd.
  auto made = credential::credential::issue(c, key);
  EXPECT_TRUE(made) << made.error().name();
  return *made;
}

// Runs one issue per case and checks either the status alone or the whole proof. The key is chosen
// by the credential's `signer_public_key`, looked up in the keychain; only `held` is there.
// `identity` is never stored, yet the document issuer case succeeds, so issuing does not ask
// whether the account holds the issuing identity.
TEST_F(AccountCredentials, IssueSignsWithTheKeychainKeyTheBuilderNamed) {
  const auto identity = SigningKeyPair::generate();
  const auto held = SigningKeyPair::generate();
  const auto other = SigningKeyPair::generate();
  keep(held);
  const std::string subject = did_key(other);
  // `signing_time` says whether the builder's signing step took place at all. `method` is the
  // verification method expected in the proof; it is empty for failing cases, where no proof is
  // there to compare.
  struct Case {
    const char* name;
    std::string issuer;
    const SigningKeyPair* signer;
    bool signing_time;
    vumo_status status;
    std::string method;
  };
  // A document issuer is named in the proof as the identity's address, "#" and the signing key in
  // hex, while a key issuer is its own method without a fragment. The failing cases each break one
  // thing: in the third the key is held but is not the issuer's, in the fourth issuer and signer
  // agree but the key is not held, in the fifth no signer was named.
  const std::vector<Case> cases = {
      {"document issuer", did_ixom(identity.public_key), &held, true, STATUS_OK,
       did_ixom(identity.public_key) + "#" + core::keypair::address_to_hex(held.public_key)},
      {"key issuer of the signing key", did_key(held), &held, true, STATUS_OK, did_key(held)},
      {"key issuer of another key", did_key(other), &held, true, STATUS_CREDENTIAL_ISSUER_MISSING, ""},
      {"signer not in the keychain", did_key(other), &other, true, STATUS_KEY_PAIR_NOT_FOUND, ""},
      {"never signed by the builder", did_key(held), &held, false, STATUS_CREDENTIAL_SIGNER_MISSING, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signing time is 0, far from the frozen 2026 clock, so the proof's `created` shows which
    // of the two was used.
    auto unsigned_one = unsigned_credential(c.issuer, subject, "EmailCredential", *c.signer, 0);
    if (!c.signing_time) {
      unsigned_one.signer_public_key.clear();
      unsigned_one.signing_time.reset();
    }
    vumo_credential record{unsigned_one};
    // A marker address that is never dereferenced. Starting from it instead of null lets the check
    // below notice a failing export that overwrites the slot, even with null. Failing cases leave
    // the loop before the unique_ptr is made, which would otherwise try to delete the marker.
    auto* const untouched = reinterpret_cast<vumo_verifiable_credential*>(0x1);
    vumo_verifiable_credential* out = untouched;
    ASSERT_EQ(vumo_account_credential_issue(&account_, &record, &out), c.status);
    if (c.status != STATUS_OK) {
      EXPECT_EQ(out, untouched);
      continue;
    }
    std::unique_ptr<vumo_verifiable_credential> owned(out);
    const auto& vc = owned->credential;
    EXPECT_EQ(vc.proof.verification_method, c.method);
    // The builder's time, not the clock's.
    EXPECT_EQ(vc.proof.created, "1970-01-01T00:00:00Z");
    EXPECT_EQ(vc.proof.type, "DataIntegrityProof");
    EXPECT_EQ(vc.proof.cryptosuite, "jcs-eddsa-2022");
    EXPECT_EQ(vc.proof.proof_purpose, "assertionMethod");
    // Issuing only adds the proof: with the proof taken away, the canonical bytes are those of the
    // credential that went in.
    EXPECT_EQ(vc.unsigned_credential().canonical_bytes(), unsigned_one.canonical_bytes());
    EXPECT_TRUE(vc.validate()) << vc.validate().error().name();
    // Ed25519 is deterministic: the same inputs give the same proof.
    EXPECT_EQ(issued(unsigned_one).proof, vc.proof);
  }
  // Issuing does not store. Each successful case issued its credential twice, and the table is
  // still empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials;"), 0);
}

// Two credentials in the store and three recorded sharings, read back by every lookup.
TEST_F(AccountCredentials, StoredCredentialsAreFoundByEveryLookup) {
  // Only `issuer_key` and `key_issuer` go into the keychain, as they are the ones that sign.
  // `issuer_identity` is just the address `email` is issued under. `stranger` is the key written
  // next to `subject_identity` in the subject of `phone`, so lookups can show which of the two a
  // credential is filed under.
  const auto issuer_identity = SigningKeyPair::generate();
  const auto issuer_key = SigningKeyPair::generate();
  const auto key_issuer = SigningKeyPair::generate();
  const auto bearer = SigningKeyPair::generate();
  const auto subject_identity = SigningKeyPair::generate();
  const auto stranger = SigningKeyPair::generate();
  keep(issuer_key);
  keep(key_issuer);

  using Lookup = std::function<vumo_status(vumo_collection_verifiable_credential**)>;
  // Generic over the export, since the lookups by issuer, by bearer and by sharing address have
  // the same signature. The key bytes are copied into the returned lambda, which makes a new
  // handle for each call, so a lookup can be kept in a table and run later.
  const auto by_key = [&](auto export_fn, const SigningKeyPair& key) -> Lookup {
    return [this, export_fn, bytes = key.public_key](vumo_collection_verifiable_credential** out) {
      const vumo_signing_public_key handle{bytes};
      return export_fn(&account_, &handle, out);
    };
  };
  const auto by_type = [&](std::vector<std::string> names) -> Lookup {
    return [this, names](vumo_collection_verifiable_credential** out) {
      auto types = texts<vumo_collection_credential_type>(names);
      return vumo_account_credential_lookup_by_credential_type(&account_, &types, out);
    };
  };
  // Passes pointer and length as they are, so that a case can hand over a hash of the wrong
  // length.
  const auto by_hash = [&](std::vector<std::uint8_t> hash) -> Lookup {
    return [this, hash](vumo_collection_verifiable_credential** out) {
      return vumo_account_credential_lookup_by_credential_hash(&account_, hash.data(), hash.size(), out);
    };
  };
  const auto shared_by_type = [&](const SigningKeyPair& with, std::vector<std::string> names) -> Lookup {
    return [this, names, bytes = with.public_key](vumo_collection_verifiable_credential** out) {
      auto types = texts<vumo_collection_credential_type>(names);
      const vumo_signing_public_key handle{bytes};
      return vumo_account_credential_shared_with_address_by_credential_type(&account_, &handle, &types, out);
    };
  };
  const Lookup all = [this](vumo_collection_verifiable_credential** out) {
    return vumo_account_credential_lookup(&account_, out);
  };
  // Takes ownership of the collection and reduces it to sorted hashes, keeping duplicates. It
  // expects STATUS_OK from every lookup, so an empty result in the table below means a successful
  // answer with nothing in it, not an error. The decltype does not evaluate its operand, so a null
  // `owned` is not dereferenced there.
  const auto run = [](const Lookup& lookup) {
    vumo_collection_verifiable_credential* out = nullptr;
    EXPECT_EQ(lookup(&out), STATUS_OK);
    std::unique_ptr<vumo_collection_verifiable_credential> owned(out);
    return owned ? hashes_of(*owned) : decltype(hashes_of(*owned)){};
  };

  // The two credentials use opposite address forms: `email` has an identity as issuer and a bare
  // key as subject, `phone` has a bare key as issuer and an identity with a key as subject.
  const auto email = issued(unsigned_credential(did_ixom(issuer_identity.public_key), did_key(bearer),
                                                "EmailCredential", issuer_key, frozen_seconds));
  const auto phone = issued(unsigned_credential(did_key(key_issuer), did_ixom(subject_identity.public_key, stranger),
                                                "PhoneCredential", key_issuer, frozen_seconds));
  const auto email_hash = *email.hash();

  // An empty store answers every lookup with an empty collection.
  for (const auto& lookup : {all, by_type({"VerifiableCredential", "EmailCredential"}),
                             by_key(vumo_account_credential_lookup_by_issuer, issuer_identity),
                             by_hash({email_hash.begin(), email_hash.end()})}) {
    EXPECT_TRUE(run(lookup).empty());
  }

  // Issuer and subject were never seen: both are added.
  const auto addresses_before = count("SELECT COUNT(*) FROM addresses;");
  // Counted against the earlier number, because putting keys in the keychain may already have
  // added addresses. The two new ones are `issuer_identity` and `bearer`.
  ASSERT_EQ(store_credential(email), STATUS_OK);
  EXPECT_EQ(count("SELECT COUNT(*) FROM addresses;"), addresses_before + 2);
  ASSERT_EQ(store_credential(phone), STATUS_OK);
  // The same credential is refused the second time and the first row stays: the count is 2 after
  // three attempts.
  EXPECT_EQ(store_credential(email), STATUS_STORAGE_CONSTRAINT);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials;"), 2);

  // The subject identity (interned by storing `phone`) was given `email` twice and `phone`
  // once; the bearer was given `email` once.
  const auto track = [&](const std::vector<std::uint8_t>& with, const VerifiableCredential& c) {
    // Comes after both stores on purpose: a sharing can be recorded only for a credential and an
    // address the store already knows, as the exchange log test shows.
    const vumo_signing_public_key handle{with};
    vumo_verifiable_credential record{c};
    EXPECT_EQ(vumo_account_credential_exchange_track(&account_, &handle, &record, nullptr), STATUS_OK);
  };
  track(subject_identity.public_key, email);
  track(subject_identity.public_key, email);
  track(subject_identity.public_key, phone);
  track(bearer.public_key, email);

  const auto e = hashes_of_list({email});
  const auto p = hashes_of_list({phone});
  const auto both = hashes_of_list({email, phone});
  // Each recorded sharing gives one element, so a credential shared twice with the same address is
  // expected twice. Sorting puts equal hashes side by side and does not merge them.
  const auto email_twice_phone = hashes_of_list({email, email, phone});
  const auto email_twice = hashes_of_list({email, email});
  const decltype(e) none;
  struct Case {
    const char* name;
    Lookup lookup;
    decltype(e) expected;
  };
  // A type list matches only as a whole and in order: one name of two, or the same two swapped,
  // finds nothing. A bearer with both an identity and a key is found under the identity, so
  // looking up `stranger` gives nothing although it is named in `phone`. An empty type list and a
  // hash of 31 bytes are answered with an empty collection and no error.
  const std::vector<Case> cases = {
      {"all", all, both},
      {"by issuer identity", by_key(vumo_account_credential_lookup_by_issuer, issuer_identity), e},
      {"by key issuer", by_key(vumo_account_credential_lookup_by_issuer, key_issuer), p},
      {"by issuer: a bearer", by_key(vumo_account_credential_lookup_by_issuer, bearer), none},
      {"by bearer key", by_key(vumo_account_credential_lookup_by_bearer, bearer), e},
      {"by bearer identity, not its key", by_key(vumo_account_credential_lookup_by_bearer, subject_identity), p},
      {"by bearer: the identity's key", by_key(vumo_account_credential_lookup_by_bearer, stranger), none},
      {"by type", by_type({"VerifiableCredential", "EmailCredential"}), e},
      {"by type: one name of two", by_type({"EmailCredential"}), none},
      {"by type: other order", by_type({"EmailCredential", "VerifiableCredential"}), none},
      {"by type: empty list", by_type({}), none},
      {"by hash", by_hash({email_hash.begin(), email_hash.end()}), e},
      {"by hash: wrong length", by_hash({email_hash.begin(), email_hash.begin() + 31}), none},
      {"shared with identity", by_key(vumo_account_credential_shared_with_address, subject_identity),
       email_twice_phone},
      {"shared with bearer", by_key(vumo_account_credential_shared_with_address, bearer), e},
      {"shared with nobody", by_key(vumo_account_credential_shared_with_address, stranger), none},
      {"shared with identity, by type",
       shared_by_type(subject_identity, {"VerifiableCredential", "EmailCredential"}), email_twice},
      {"shared with bearer, other type", shared_by_type(bearer, {"VerifiableCredential", "PhoneCredential"}), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.lookup), c.expected);
  }

  // What comes back is the credential as stored, still valid.
  vumo_collection_verifiable_credential* out = nullptr;
  ASSERT_EQ(by_hash({email_hash.begin(), email_hash.end()})(&out), STATUS_OK);
  std::unique_ptr<vumo_collection_verifiable_credential> owned(out);
  // A fatal check, because the next lines read element 0.
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_EQ(*owned->at(0), email);
  EXPECT_TRUE(owned->at(0)->validate());
}

TEST_F(AccountCredentials, StoreRefusesWhatDoesNotValidateAndKeepsNothing) {
  const auto key = SigningKeyPair::generate();
  keep(key);
  // The valid starting point. Each case changes its own copy, so changes do not add up from one
  // case to the next.
  const auto good = issued(unsigned_credential(did_key(key), did_key(SigningKeyPair::generate()), "EmailCredential",
                                               key, frozen_seconds));
  struct Case {
    const char* name;
    std::function<void(VerifiableCredential&)> change;
    vumo_status status;
  };
  // Replacing the issuer also changes the signed content, so the second case would fail the
  // signature check too. Its status shows that a signer who is not the issuer is reported ahead of
  // a bad signature.
  const std::vector<Case> cases = {
      {"a claim changed after signing",
       [](VerifiableCredential& c) { c.credential_subject["name"] = credential::JsonValue("Mallory"); },
       STATUS_CREDENTIAL_SIGNATURE_INVALID},
      {"not signed by its issuer", [&](VerifiableCredential& c) { c.issuer = did_key(SigningKeyPair::generate()); },
       STATUS_CREDENTIAL_SIGNER_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = good;
    c.change(changed);
    EXPECT_EQ(store_credential(changed), c.status);
  }
  // Subjects without an address, signed as they are.
  const auto with_subject_id = [&](std::optional<credential::JsonValue> id) {
    // The empty subject is only a filler, as the whole subject object is replaced on the next
    // line. The credential is signed after that, so its signature is good and the subject alone is
    // left as a reason to refuse it: no `id` at all in one call, a number where text is needed in
    // the other.
    auto u = unsigned_credential(did_key(key), "", "EmailCredential", key, frozen_seconds);
    u.credential_subject = {{"name", credential::JsonValue("Alice")}};
    if (id) u.credential_subject["id"] = std::move(*id);
    return signed_by(u, key);
  };
  EXPECT_EQ(store_credential(with_subject_id(std::nullopt)), STATUS_CREDENTIAL_SUBJECT_MISSING);
  EXPECT_EQ(store_credential(with_subject_id(credential::JsonValue(7))), STATUS_CREDENTIAL_SUBJECT_FIELD_TYPE_MISMATCH);
  // Covers all four refusals above: none of them left a credential behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials;"), 0);
}

// Spoils the first of two stored credentials in several ways. They share a bearer but have
// different issuers, so a lookup of everything meets the spoiled row while a lookup by the second
// issuer does not.
TEST_F(AccountCredentials, LookupsFailWholeOnAStoredRowTheyCannotRead) {
  const auto first = SigningKeyPair::generate();
  const auto second = SigningKeyPair::generate();
  keep(first);
  keep(second);
  const auto bearer = did_key(SigningKeyPair::generate());
  ASSERT_EQ(store_credential(issued(unsigned_credential(did_key(first), bearer, "EmailCredential", first, 1))),
            STATUS_OK);
  ASSERT_EQ(store_credential(issued(unsigned_credential(did_key(second), bearer, "EmailCredential", second, 1))),
            STATUS_OK);
  const vumo_signing_public_key sound{second.public_key};
  struct Case {
    const char* stored;
    vumo_status status;
  };
  // The two blobs have the right column type and fail when their content is decoded; the integer
  // is refused earlier, for its type. Each round overwrites the previous value, so nothing has to
  // be restored between them.
  for (const Case& c : {Case{"X'7b'", STATUS_CREDENTIAL_ENCODING_INVALID},
                        Case{"X'7b7d20'", STATUS_CREDENTIAL_ENCODING_INVALID},
                        Case{"42", STATUS_STORAGE_COLUMN_TYPE_MISMATCH}}) {
    SCOPED_TRACE(c.stored);
    // Written directly, past the checks of the store export. Row 1 is the credential from `first`,
    // the first one stored in a new file.
    execute(std::string("UPDATE credentials SET credential = ") + c.stored + " WHERE id = 1;");
    auto* const untouched = reinterpret_cast<vumo_collection_verifiable_credential*>(0x1);
    vumo_collection_verifiable_credential* out = untouched;
    // The second row is still readable, but the lookup does not hand out a partial collection: it
    // gives the error and leaves the slot as it was.
    EXPECT_EQ(vumo_account_credential_lookup(&account_, &out), c.status);
    EXPECT_EQ(out, untouched);
    // A lookup that does not reach the row still answers.
    ASSERT_EQ(vumo_account_credential_lookup_by_issuer(&account_, &sound, &out), STATUS_OK);
    EXPECT_EQ(out->size(), 1u);
    // The collection belongs to the caller. The fatal check above ensures that `out` no longer
    // holds the marker when it is read and deleted here.
    delete out;
  }
}

// Follows one presentation from issuing through storing and countersigning to the lookups. Only
// `holder` is in the keychain; the credential inside comes from an issuer the account does not
// hold, and is signed by the core for that reason.
TEST_F(AccountCredentials, PresentationsAreIssuedSignedStoredAndLookedUp) {
  const auto holder = SigningKeyPair::generate();
  const auto issuer = SigningKeyPair::generate();
  keep(holder);
  const auto about_holder =
      signed_by(unsigned_credential(did_key(issuer), did_key(holder), "EmailCredential", issuer, 1), issuer);
  const std::string created = "2026-01-01T00:00:00Z";

  // The only subject is the holder: one proof, by the holder's key, at the network time.
  auto presented = issued(unsigned_presentation(did_key(holder), {about_holder}));
  ASSERT_TRUE(presented);
  ASSERT_EQ(presented->proof.size(), 1u);
  EXPECT_EQ(presented->proof[0].verification_method, did_key(holder));
  EXPECT_EQ(presented->proof[0].created, created);
  EXPECT_TRUE(presented->validate());

  ASSERT_EQ(store_presentation(*presented), STATUS_OK);
  EXPECT_EQ(store_presentation(*presented), STATUS_STORAGE_CONSTRAINT);
  EXPECT_EQ(count("SELECT COUNT(*) FROM presentations;"), 1);

  // Countersigning by the same account: one proof for the existing proof's key, one for the
  // holder, the first proof kept. The proofs change the hash, so this stores as a second row.
  ntp::testing::freeze(at(frozen_seconds + 61));
  // Signing works in place on this copy, which leaves `presented` as the state to compare with.
  vumo_verifiable_presentation record{*presented};
  ASSERT_EQ(vumo_account_presentation_sign(&account_, &record), STATUS_OK);
  ASSERT_EQ(record.presentation.proof.size(), 3u);
  EXPECT_EQ(record.presentation.proof[0], presented->proof[0]);
  // The new proofs carry the same signature value as the first although they were made 61 seconds
  // later. Ed25519 gives equal signatures for equal input, so neither the creation time nor the
  // proofs already present are part of what is signed.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(record.presentation.proof[i].verification_method, did_key(holder));
    EXPECT_EQ(record.presentation.proof[i].proof_value, presented->proof[0].proof_value);
    EXPECT_EQ(record.presentation.proof[i].created, "2026-01-01T00:01:01Z");
  }
  ASSERT_EQ(store_presentation(record.presentation), STATUS_OK);

  using Lookup = std::function<vumo_status(vumo_collection_verifiable_presentation**)>;
  const auto by_holder = [this](const std::vector<std::uint8_t>& bytes) -> Lookup {
    return [this, bytes](vumo_collection_verifiable_presentation** out) {
      const vumo_signing_public_key handle{bytes};
      return vumo_account_presentation_lookup_by_holder(&account_, &handle, out);
    };
  };
  const auto by_type = [this](std::vector<std::string> names) -> Lookup {
    return [this, names](vumo_collection_verifiable_presentation** out) {
      auto types = texts<vumo_collection_presentation_type>(names);
      return vumo_account_presentation_lookup_by_presentation_type(&account_, &types, out);
    };
  };
  struct Case {
    const char* name;
    Lookup lookup;
    std::size_t found;
  };
  // Both rows have the same holder and type and differ in their proofs, so every matching lookup
  // finds 2. As with credentials, a type list must match whole: a longer list and an empty one
  // both find nothing.
  const std::vector<Case> cases = {
      {"all", [this](auto out) { return vumo_account_presentation_lookup(&account_, out); }, 2},
      {"by holder", by_holder(holder.public_key), 2},
      {"by another holder", by_holder(issuer.public_key), 0},
      {"by type", by_type({"VerifiablePresentation"}), 2},
      {"by type: a longer list", by_type({"VerifiablePresentation", "PassportPresentation"}), 0},
      {"by type: empty list", by_type({}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vumo_collection_verifiable_presentation* out = nullptr;
    ASSERT_EQ(c.lookup(&out), STATUS_OK);
    std::unique_ptr<vumo_collection_verifiable_presentation> owned(out);
    ASSERT_EQ(owned->size(), c.found);
    // The order of the rows is not relied on: each element may be either of the two stored
    // presentations.
    for (const auto& element : owned->elements) {
      EXPECT_TRUE(*element == *presented || *element == record.presentation);
    }
  }
}

// Checks which proofs an issued presentation gets and in what order. The keychain holds `holder`,
// `subject` and the assertion key of `subject_identity`; `holder_identity` and `issuer` are
// unknown to it, which the cases without a proof or with an error depend on.
TEST_F(AccountCredentials, PresentationSignersComeFromTheKeychain) {
  const auto holder = SigningKeyPair::generate();
  const auto holder_identity = SigningKeyPair::generate();
  const auto subject = SigningKeyPair::generate();
  const auto subject_identity = SigningKeyPair::generate();
  const auto subject_assertion = SigningKeyPair::generate();
  const auto issuer = SigningKeyPair::generate();
  keep(holder);
  keep(subject);
  keep_identity(subject_identity, subject_assertion);
  const auto about = [&](const std::string& who) {
    return signed_by(unsigned_credential(did_key(issuer), who, "EmailCredential", issuer, 1), issuer);
  };
  const std::string assertion_method =
      did_ixom(subject_identity.public_key) + "#" + core::keypair::address_to_hex(subject_assertion.public_key);
  // The holder's text names identity and key together. In the proof's method the key moves behind
  // the "#", and what stands before it is the identity alone.
  const std::string document_holder = did_ixom(holder_identity.public_key, holder);
  const std::string document_holder_method =
      did_ixom(holder_identity.public_key) + "#" + core::keypair::address_to_hex(holder.public_key);

  struct Case {
    const char* name;
    std::string holder;
    std::vector<VerifiableCredential> credentials;
    vumo_status status;
    std::vector<std::string> methods;  // of the proofs, in order
  };
  // Subjects sign first, in the order of the credentials, and the holder last. Subjects are not
  // merged, so two credentials about one subject give two subject proofs and one by the holder,
  // three in all. When subject and holder share a key, only the holder's proof is made. A missing
  // key has two outcomes: a holder that names its key gets a presentation without proofs, while a
  // document holder that names none is an error, as no key can be found for its identity.
  const std::vector<Case> cases = {
      {"a document subject signs with its identity's assertion key, then the holder",
       did_key(holder), {about(did_ixom(subject_identity.public_key))}, STATUS_OK,
       {assertion_method, did_key(holder)}},
      {"one subject twice signs twice", did_key(holder), {about(did_key(subject)), about(did_key(subject))},
       STATUS_OK, {did_key(subject), did_key(subject), did_key(holder)}},
      {"a document holder with a key signs by identity and key", document_holder, {about(document_holder)},
       STATUS_OK, {document_holder_method}},
      {"no key held: no proof", did_key(issuer), {about(did_key(issuer))}, STATUS_OK, {}},
      {"a document holder without a key", did_ixom(holder_identity.public_key), {}, STATUS_KEY_PAIR_NOT_FOUND, {}},
      {"a holder that is no address", "did:web:example", {}, STATUS_DID_ADDRESS_METHOD_INVALID, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto presented = issued(unsigned_presentation(c.holder, c.credentials), c.status);
    if (c.status != STATUS_OK) {
      EXPECT_FALSE(presented);
      continue;
    }
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented->holder, c.holder);
    std::vector<std::string> methods;
    for (const auto& proof : presented->proof) {
      methods.push_back(proof.verification_method);
      EXPECT_EQ(proof.created, "2026-01-01T00:00:00Z");
    }
    // Compares the whole list, so a missing, extra or reordered proof fails the case.
    EXPECT_EQ(methods, c.methods);
  }

  // Unsigned, it cannot be stored; with the document holder's proof it is found under the
  // identity address, not under the key.
  EXPECT_EQ(store_presentation(*issued(unsigned_presentation(did_key(issuer), {}))),
            STATUS_PRESENTATION_SIGNER_MISSING);
  ASSERT_EQ(store_presentation(*issued(unsigned_presentation(document_holder, {}))), STATUS_OK);
  for (const auto& [bytes, found] : {std::pair{holder_identity.public_key, 1u}, std::pair{holder.public_key, 0u}}) {
    const vumo_signing_public_key handle{bytes};
    vumo_collection_verifiable_presentation* out = nullptr;
    ASSERT_EQ(vumo_account_presentation_lookup_by_holder(&account_, &handle, &out), STATUS_OK);
    EXPECT_EQ(out->size(), found);
    delete out;
  }
}

// Signing reads the methods of the proofs already present to decide which keys to sign with. That
// is why a single unreadable method is enough to fail it, and why a presentation signed only by
// keys not held here gains nothing.
TEST_F(AccountCredentials, SigningLeavesThePresentationAsItWasUnlessItSucceeds) {
  const auto holder = SigningKeyPair::generate();
  const auto stranger = SigningKeyPair::generate();
  keep(holder);
  const auto presented = *issued(unsigned_presentation(did_key(holder), {}));
  ASSERT_EQ(presented.proof.size(), 1u);

  // Only the method text is spoiled. Comparing the whole record afterwards shows that no proof was
  // added before the failure, not even the one the held holder key could have made.
  auto garbled = presented;
  garbled.proof[0].verification_method = "not a did";
  vumo_verifiable_presentation record{garbled};
  EXPECT_EQ(vumo_account_presentation_sign(&account_, &record), STATUS_DID_ADDRESS_INVALID);
  EXPECT_EQ(record.presentation, garbled);

  // Signed by a key this account does not hold: nothing to add, and that is no failure.
  credential::VerifiablePresentation foreign = presented;
  // The old proof was made for another holder, so it is cleared and the core signs anew with the
  // stranger's key. Holder and proof then both point to a key that is not in the keychain.
  foreign.holder = did_key(stranger);
  foreign.proof.clear();
  ASSERT_TRUE(foreign.sign({{Address::key(stranger.public_key), stranger}}, frozen_seconds));
  vumo_verifiable_presentation untouched{foreign};
  EXPECT_EQ(vumo_account_presentation_sign(&account_, &untouched), STATUS_OK);
  EXPECT_EQ(untouched.presentation, foreign);
}

TEST_F(AccountCredentials, ExchangeLogRecordsEachSharingWithItsTime) {
  const auto issuer = SigningKeyPair::generate();
  const auto bearer = SigningKeyPair::generate();
  const auto stranger = SigningKeyPair::generate();
  keep(issuer);
  const auto stored = issued(unsigned_credential(did_key(issuer), did_key(bearer), "EmailCredential", issuer, 1));
  // Shares issuer and bearer with `stored` and differs in its type, so it has another hash.
  // Tracking it fails for the missing credential alone, as the issuer's address is known; tracking
  // `stored` with `stranger` fails for the address alone.
  const auto never_stored =
      issued(unsigned_credential(did_key(issuer), did_key(bearer), "PhoneCredential", issuer, 1));
  ASSERT_EQ(store_credential(stored), STATUS_OK);
  const auto hash = *stored.hash();

  const auto track = [&](const SigningKeyPair& with, const VerifiableCredential& c) {
    const vumo_signing_public_key handle{with.public_key};
    vumo_verifiable_credential record{c};
    return vumo_account_credential_exchange_track(&account_, &handle, &record, nullptr);
  };
  using Log = std::function<vumo_status(vumo_collection_credential_exchange**)>;
  const Log all = [this](auto out) { return vumo_account_credential_exchange_log(&account_, out); };
  const auto with = [this](const SigningKeyPair& key) -> Log {
    return [this, bytes = key.public_key](vumo_collection_credential_exchange** out) {
      const vumo_signing_public_key handle{bytes};
      return vumo_account_credential_exchange_log_with_address(&account_, &handle, out);
    };
  };
  const auto of = [this](const VerifiableCredential& c) -> Log {
    // The credential is captured by copy and wrapped anew on each call, so the entry in the case
    // table depends on no local record.
    return [this, c](vumo_collection_credential_exchange** out) {
      vumo_verifiable_credential record{c};
      return vumo_account_credential_exchange_log_credential(&account_, &record, out);
    };
  };
  // The caller owns the collection. The pointer is null if the export failed without writing,
  // which the loop below checks before it reads any elements.
  const auto read = [](const Log& log) {
    vumo_collection_credential_exchange* out = nullptr;
    EXPECT_EQ(log(&out), STATUS_OK);
    return std::unique_ptr<vumo_collection_credential_exchange>(out);
  };

  EXPECT_EQ(read(all)->size(), 0u);
  // Neither the credential nor the address is added by tracking.
  EXPECT_EQ(track(issuer, never_stored), STATUS_STORAGE_CONSTRAINT);
  EXPECT_EQ(track(stranger, stored), STATUS_STORAGE_CONSTRAINT);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credential_tracker;"), 0);

  // The same sharing is recorded again 5 seconds later. Neither entry replaces the other, so the
  // bearer has two entries, at the frozen time and 5 seconds after it, and the issuer has one at
  // the later time.
  ASSERT_EQ(track(bearer, stored), STATUS_OK);
  ntp::testing::freeze(at(frozen_seconds + 5));
  ASSERT_EQ(track(bearer, stored), STATUS_OK);
  ASSERT_EQ(track(issuer, stored), STATUS_OK);

  struct Case {
    const char* name;
    Log log;
    std::vector<std::pair<std::vector<std::uint8_t>, std::int64_t>> entries;  // sorted
  };
  const std::vector<Case> cases = {
      {"all", all,
       {{bearer.public_key, frozen_seconds}, {bearer.public_key, frozen_seconds + 5},
        {issuer.public_key, frozen_seconds + 5}}},
      {"with the bearer", with(bearer), {{bearer.public_key, frozen_seconds}, {bearer.public_key, frozen_seconds + 5}}},
      {"with an address never shared with", with(stranger), {}},
      {"of the credential", of(stored),
       {{bearer.public_key, frozen_seconds}, {bearer.public_key, frozen_seconds + 5},
        {issuer.public_key, frozen_seconds + 5}}},
      {"of a credential never stored", of(never_stored), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = read(c.log);
    ASSERT_TRUE(log);
    std::vector<std::pair<std::vector<std::uint8_t>, std::int64_t>> entries;
    for (const auto& entry : log->elements) {
      // Only `stored` was ever tracked with success, so every entry must carry its hash, whichever
      // log it came from.
      EXPECT_EQ(entry->credential_hash, std::vector<std::uint8_t>(hash.begin(), hash.end()));
      EXPECT_FALSE(entry->licence);
      entries.emplace_back(entry->with_address, entry->shared_at);
    }
    // Both sides are sorted because the keys are generated anew for each run: whether the bearer's
    // or the issuer's entries come first changes from run to run.
    std::sort(entries.begin(), entries.end());
    auto expected = c.entries;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
  }
}

// What an unconfigured account answers, whatever the other arguments are.
TEST(AccountCredentialsUnconfigured, EveryExportAnswersNotConfiguredAndWritesNothing) {
  // Its store slot is never filled, and that is the one thing that makes every call below fail.
  vumo_account account;
  const auto key = SigningKeyPair::generate();
  const vumo_signing_public_key address{key.public_key};
  vumo_credential unsigned_one{unsigned_credential(did_key(key), did_key(key), "EmailCredential", key, 1)};
  vumo_verifiable_credential vc{credential::credential::issue(unsigned_one.credential, key).value()};
  vumo_presentation presentation{unsigned_presentation(did_key(key), {})};
  // Has no holder and no proofs. Storing an unsigned presentation on a configured account gives a
  // signer error, so the answer here shows that the check for a store comes before any look at the
  // arguments.
  vumo_verifiable_presentation vp{};
  vumo_collection_credential_type credential_types;
  vumo_collection_presentation_type presentation_types;
  vumo_credential_address subject{Address::key(key.public_key)};
  vumo_trusted_issuer_registry registry{};
  vumo_collection_verifiable_presentation presentations;
  const std::uint8_t hash[32] = {};

  void* const untouched = reinterpret_cast<void*>(0x1);
  // Puts the marker in the slot at the moment a case makes its call, and passes the slot on. The
  // slot is armed when the case runs, not when the table is built.
  auto out = [&]<class T>(T** slot) {
    *slot = static_cast<T*>(untouched);
    return slot;
  };
  vumo_verifiable_credential* vc_out = nullptr;
  vumo_verifiable_presentation* vp_out = nullptr;
  vumo_collection_verifiable_credential* vcs_out = nullptr;
  vumo_collection_verifiable_presentation* vps_out = nullptr;
  vumo_collection_credential_exchange* log_out = nullptr;
  struct Case {
    const char* name;
    std::function<vumo_status()> call;
  };
  // The lambdas capture by reference: they read the locals above when called, so the table must
  // not outlive them.
  const std::vector<Case> cases = {
      {"credential issue", [&] { return vumo_account_credential_issue(&account, &unsigned_one, out(&vc_out)); }},
      {"credential store", [&] { return vumo_account_credential_store(&account, &vc); }},
      {"graph valid for",
       [&] {
         return vumo_account_credential_graph_valid_for(&account, &subject, &registry, &presentations,
                                                        out(&vcs_out));
       }},
      {"lookup", [&] { return vumo_account_credential_lookup(&account, out(&vcs_out)); }},
      {"lookup by issuer", [&] { return vumo_account_credential_lookup_by_issuer(&account, &address, out(&vcs_out)); }},
      {"lookup by bearer", [&] { return vumo_account_credential_lookup_by_bearer(&account, &address, out(&vcs_out)); }},
      {"lookup by type",
       [&] { return vumo_account_credential_lookup_by_credential_type(&account, &credential_types, out(&vcs_out)); }},
      {"lookup by hash",
       [&] { return vumo_account_credential_lookup_by_credential_hash(&account, hash, sizeof hash, out(&vcs_out)); }},
      {"shared with", [&] { return vumo_account_credential_shared_with_address(&account, &address, out(&vcs_out)); }},
      {"shared with by type",
       [&] {
         return vumo_account_credential_shared_with_address_by_credential_type(&account, &address, &credential_types,
                                                                               out(&vcs_out));
       }},
      {"presentation issue", [&] { return vumo_account_presentation_issue(&account, &presentation, out(&vp_out)); }},
      {"presentation sign", [&] { return vumo_account_presentation_sign(&account, &vp); }},
      {"presentation store", [&] { return vumo_account_presentation_store(&account, &vp); }},
      {"presentation lookup", [&] { return vumo_account_presentation_lookup(&account, out(&vps_out)); }},
      {"presentation by holder",
       [&] { return vumo_account_presentation_lookup_by_holder(&account, &address, out(&vps_out)); }},
      {"presentation by type",
       [&] {
         return vumo_account_presentation_lookup_by_presentation_type(&account, &presentation_types, out(&vps_out));
       }},
      {"exchange track", [&] { return vumo_account_credential_exchange_track(&account, &address, &vc, nullptr); }},
      {"exchange log", [&] { return vumo_account_credential_exchange_log(&account, out(&log_out)); }},
      {"exchange log with address",
       [&] { return vumo_account_credential_exchange_log_with_address(&account, &address, out(&log_out)); }},
      {"exchange log of credential",
       [&] { return vumo_account_credential_exchange_log_credential(&account, &vc, out(&log_out)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), STATUS_ACCOUNT_NOT_CONFIGURED);
    // Slots a case does not use are null and are passed over; a slot armed by `out` is expected to
    // hold the marker still.
    for (void* written : {static_cast<void*>(vc_out), static_cast<void*>(vp_out), static_cast<void*>(vcs_out),
                          static_cast<void*>(vps_out), static_cast<void*>(log_out)}) {
      if (written != nullptr) {
        EXPECT_EQ(written, untouched);
      }
    }
    // Cleared so that the next case sees only the slot it arms itself. The marker is no real
    // object, so there is nothing to delete.
    vc_out = nullptr;
    vp_out = nullptr;
    vcs_out = nullptr;
    vps_out = nullptr;
    log_out = nullptr;
  }
  // A null account gets the same answer as an unconfigured one.
  EXPECT_EQ(vumo_account_credential_lookup(nullptr, out(&vcs_out)), STATUS_ACCOUNT_NOT_CONFIGURED);

  // The twin completes once, with 4 and no collection. The account goes first: it runs what
  // its callback threads still hold before it is gone.
  struct Completed {
    // Guards `calls`, which a callback thread writes while the test waits. Every completion is
    // appended, not just the last one kept, so that a second one would show in the size.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<vumo_status, vumo_collection_verifiable_credential*>> calls;
  } completed;
  // Captures nothing, so it converts to the plain function pointer the C interface takes; its
  // state arrives through `user_data`.
  vumo_completion_collection_verifiable_credential_cb completion = [](void* user_data, vumo_status status,
                                                                      vumo_collection_verifiable_credential* c) {
    auto* seen = static_cast<Completed*>(user_data);
    std::lock_guard lock(seen->mutex);
    seen->calls.emplace_back(status, c);
    seen->changed.notify_all();
  };
  // Held by pointer so that it can be destroyed before the calls are counted. It is declared after
  // `completed`, so if the wait below fails and the test returns early, the account still goes
  // first and a late callback finds its target alive.
  auto twin_account = std::make_unique<vumo_account>();
  vumo_account_credential_graph_valid_for_async(twin_account.get(), &subject, &registry, &presentations, &completion,
                                                &completed);
  {
    // The lock lives only in this block. Destroying the account runs callbacks that are still
    // pending, and they need this mutex, so holding it across the reset could block for good.
    std::unique_lock lock(completed.mutex);
    // The predicate is tested before sleeping, so a completion that arrived before the wait began
    // is not missed.
    ASSERT_TRUE(
        completed.changed.wait_for(lock, vumo::test::scaled(std::chrono::seconds(20)), [&] { return !completed.calls.empty(); }));
  }
  twin_account.reset();
  // With the account gone no callback can still be running, so `calls` is read without the lock
  // and the count is final.
  ASSERT_EQ(completed.calls.size(), 1u);
  EXPECT_EQ(completed.calls[0].first, STATUS_ACCOUNT_NOT_CONFIGURED);
  EXPECT_EQ(completed.calls[0].second, nullptr);
}

}  // namespace
}  // namespace vumo::interface::testing
