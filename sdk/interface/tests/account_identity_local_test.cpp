// The keychain, identity list and signing, token and value store exports on a real store,
// without the network; and the answer of every export of this family on an account that is
// not configured.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_identity_store.hpp"
#include "encoding/hex.hpp"
#include "hashgraph/operation_builder.hpp"
#include "keypair/keypair.hpp"
#include "records/values.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/upkeep_queries.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"

namespace vumo::interface::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using core::keypair::ExchangeKeyPair;
using core::keypair::SigningKeyPair;
namespace query = core::storage::query;

std::string hex(const Bytes& bytes) { return core::encoding::hex_encode(bytes); }
// A subquery that turns an address into its row id, since the other tables refer to addresses by
// id. For an address the store has not recorded it yields NULL, and a comparison with NULL matches
// no row.
std::string address_id(const Bytes& address) {
  return "(SELECT id FROM addresses WHERE address = x'" + hex(address) + "')";
}

// Builds the handle straight from the bytes, so a test can name any address without creating or
// importing a key first. The unique_ptr owns it, and callers pass get() to the exports.
std::unique_ptr<vumo_signing_public_key> key_handle(const Bytes& bytes) {
  return std::make_unique<vumo_signing_public_key>(vumo_signing_public_key{bytes});
}

// Copies the keys out and destroys the collection, so the pointer passed in is dead after the
// call. The order is kept as returned; tests that do not care about it sort the result themselves.
std::vector<Bytes> elements(vumo_collection_signing_public_key* collection) {
  std::vector<Bytes> out;
  for (const auto& element : collection->elements) out.push_back(*element);
  vumo_collection_signing_public_key_destroy(collection);
  return out;
}

// The network clock held still, half a second into a whole second.
class FrozenClock : public ::testing::Test {
 protected:
  // The half second keeps the clock away from a second boundary: a network time of 1000.9 s is
  // frozen at 1000.5 s. now_ is computed from that same instant, so tests can compare stored times
  // with it exactly instead of allowing a margin.
  void SetUp() override {
    const auto frozen = std::chrono::floor<std::chrono::seconds>(core::time::ntp::network_now()) + 500ms;
    now_ = core::time::ntp::unix_seconds(frozen);
    core::time::ntp::testing::freeze(frozen);
  }
  // The freeze is set through a free function and does not end with the fixture, so it has to be
  // lifted here or later tests would run on a stopped clock.
  void TearDown() override { core::time::ntp::testing::freeze(std::nullopt); }
  std::int64_t now_ = 0;
};

// ---- not configured ----------------------------------------------------------------------

void record_document(void* user_data, vumo_status status, vumo_identity_document* document) {
  // user_data is the test's vector, so one list collects the status and thread of each completion
  // in order. The callback owns the document it receives; on failure it may be null, which delete
  // accepts.
  auto* seen = static_cast<std::vector<std::pair<vumo_status, std::thread::id>>*>(user_data);
  seen->emplace_back(status, std::this_thread::get_id());
  delete document;
}

// Appends to the same kind of list as record_document, so one test can count the completions of
// both async exports together. There is no result to free here.
void record_status(void* user_data, vumo_status status) {
  auto* seen = static_cast<std::vector<std::pair<vumo_status, std::thread::id>>*>(user_data);
  seen->emplace_back(status, std::this_thread::get_id());
}

TEST(AccountIdentityNotConfigured, EveryExportAnswers4AndWritesNoResult) {
  // Constructed directly and never configured, so it has no store. The valid arguments below rule
  // out any other reason for a refusal.
  vumo_account account;
  auto address = key_handle(SigningKeyPair::generate().public_key);
  vumo_exchange_public_key exchange{ExchangeKeyPair::generate().public_key};
  vumo_platform_push push{0, address->bytes, {'t'}};
  const Bytes seed(32, 1);
  core::hashgraph::OperationBuilder builder;
  builder.document_address(address->bytes);
  builder.timestamp = 1;
  builder.sequence = 0;
  vumo_identity_operation operation{*builder.finish()};
  auto bearer = core::token::issue_bearer_token(SigningKeyPair::generate(), std::nullopt, 1, 2);
  vumo_token token{*core::token::Token::decode(*bearer)};
  const std::uint8_t value[] = {1};
  // What a configured account would refuse on its own: without a store, that never comes first.
  vumo_exchange_public_key short_key{{1, 2, 3}};
  vumo_platform_push unknown_platform{7, address->bytes, {'t'}};
  // Decode accepts these two bytes, as the dereference relies on. The length is checked when a
  // token is stored, so this token would be refused there by an account that has a store.
  vumo_token truncated{*core::token::Token::decode(Bytes{1, 3})};

  // One marker address stands in all the output pointers. It is compared and never dereferenced,
  // so any export that wrote a result despite failing would change it.
  void* const untouched = reinterpret_cast<void*>(0x1);
  auto* key_out = static_cast<vumo_signing_public_key*>(untouched);
  auto* exchange_out = static_cast<vumo_exchange_public_key*>(untouched);
  auto* keys_out = static_cast<vumo_collection_signing_public_key*>(untouched);
  auto* document_out = static_cast<vumo_identity_document*>(untouched);
  auto* token_out = static_cast<vumo_token*>(untouched);
  auto* buffer_out = static_cast<vumo_bytes_buffer*>(untouched);
  auto* value_keys_out = static_cast<vumo_collection_value_key*>(untouched);

  // The lambdas capture by reference, so they write to the very pointers checked after the loop.
  // An export added to this family needs a row here, and an output pointer in the check below if
  // it returns a result.
  const std::vector<std::pair<const char*, std::function<vumo_status()>>> exports = {
      {"signing_create", [&] { return vumo_account_keychain_signing_create(&account, &key_out); }},
      {"signing_import", [&] { return vumo_account_keychain_signing_import(&account, seed.data(), &key_out); }},
      {"exchange_create", [&] { return vumo_account_keychain_exchange_create(&account, &exchange_out); }},
      {"associated_with",
       [&] { return vumo_account_keychain_signing_associated_with(&account, address.get(), 0, &keys_out); }},
      {"associated_to", [&] { return vumo_account_keychain_signing_associated_to(&account, address.get(), &keys_out); }},
      {"identity_list", [&] { return vumo_account_identity_list(&account, &keys_out); }},
      {"identity_resolve", [&] { return vumo_account_identity_resolve(&account, address.get(), &document_out); }},
      {"identity_execute", [&] { return vumo_account_identity_execute(&account, &operation); }},
      {"identity_sign", [&] { return vumo_account_identity_sign(&account, &operation); }},
      {"token_issue_push",
       [&] {
         return vumo_account_token_issue_push(&account, address.get(), &exchange, &push, true, &token_out);
       }},
      {"token_store",
       [&] { return vumo_account_token_store(&account, address.get(), address.get(), address.get(), &token); }},
      {"token_issue_push to a malformed key",
       [&] {
         return vumo_account_token_issue_push(&account, address.get(), &short_key, &push, true, &token_out);
       }},
      {"token_issue_push for an unknown platform",
       [&] {
         return vumo_account_token_issue_push(&account, address.get(), &exchange, &unknown_platform, false,
                                              &token_out);
       }},
      {"token_store of a truncated token",
       [&] { return vumo_account_token_store(&account, address.get(), address.get(), address.get(), &truncated); }},
      {"value_store", [&] { return vumo_account_value_store(&account, "k", value, 1); }},
      {"value_store_with_expiry", [&] { return vumo_account_value_store_with_expiry(&account, "k", value, 1, 5); }},
      {"value_lookup", [&] { return vumo_account_value_lookup(&account, "k", &buffer_out); }},
      {"value_keys", [&] { return vumo_account_value_keys(&account, nullptr, &value_keys_out); }},
      {"value_remove", [&] { return vumo_account_value_remove(&account, "k"); }},
  };
  // The calls run one after another on the same account, so this also shows that a refused call
  // does not change the answer to the next one.
  for (const auto& [name, call] : exports) EXPECT_EQ(call(), STATUS_ACCOUNT_NOT_CONFIGURED) << name;
  for (void* out : {static_cast<void*>(key_out), static_cast<void*>(exchange_out), static_cast<void*>(keys_out),
                    static_cast<void*>(document_out), static_cast<void*>(token_out), static_cast<void*>(buffer_out),
                    static_cast<void*>(value_keys_out)}) {
    EXPECT_EQ(out, untouched);
  }
  // Both identity_execute and identity_sign were given this operation. Neither may have signed it
  // before noticing that there is no store.
  EXPECT_TRUE(operation.operation.signatures.empty());

  // The twins settle it before returning, on the calling thread, exactly once each.
  std::vector<std::pair<vumo_status, std::thread::id>> seen;
  vumo_completion_identity_document_cb resolved = record_document;
  vumo_account_identity_resolve_async(&account, address.get(), &resolved, &seen);
  vumo_completion_status_cb executed = record_status;
  vumo_account_identity_execute_async(&account, &operation, &executed, &seen);
  // Nothing waits between the calls and this check, so a completion delivered later from another
  // thread would leave the list short and fail here.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [status, thread] : seen) {
    EXPECT_EQ(status, STATUS_ACCOUNT_NOT_CONFIGURED);
    EXPECT_EQ(thread, std::this_thread::get_id());
  }

  // A key or prefix that is not UTF-8 is refused before the account is looked at.
  const char bad[] = {'k', static_cast<char>(0xff), 0};
  EXPECT_EQ(vumo_account_value_store(&account, bad, value, 1), STATUS_PARAMETER_INVALID_UTF8);
  EXPECT_EQ(vumo_account_value_store_with_expiry(&account, bad, value, 1, 5), STATUS_PARAMETER_INVALID_UTF8);
  EXPECT_EQ(vumo_account_value_lookup(&account, bad, &buffer_out), STATUS_PARAMETER_INVALID_UTF8);
  EXPECT_EQ(vumo_account_value_keys(&account, bad, &value_keys_out), STATUS_PARAMETER_INVALID_UTF8);
  EXPECT_EQ(vumo_account_value_remove(&account, bad), STATUS_PARAMETER_INVALID_UTF8);
}

// ---- keychain ----------------------------------------------------------------------------

using Keychain = FrozenClock;

TEST_F(Keychain, ImportDerivesTheSeedsEd25519KeyAndRefusesTheSameSeedTwice) {
  StoredAccount stored("import");
  Bytes seed(32);
  // Gives 0, 7, 14 and so on up to 31 * 7 = 217, which fits a byte without wrapping. Distinct
  // bytes would expose a seed read in the wrong order or cut short.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  std::uint8_t expected[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t secret[crypto_sign_SECRETKEYBYTES];
  // libsodium derives the expected key directly from the seed, independently of the code under
  // test.
  ASSERT_EQ(crypto_sign_seed_keypair(expected, secret, seed.data()), 0);

  vumo_signing_public_key* imported = nullptr;
  ASSERT_EQ(vumo_account_keychain_signing_import(stored.account(), seed.data(), &imported), STATUS_OK);
  // A signing address is 33 bytes: a leading 0, then the 32-byte Ed25519 public key. That is why
  // the comparison below starts at the second byte.
  ASSERT_EQ(imported->bytes.size(), 33u);
  EXPECT_EQ(imported->bytes[0], 0);
  EXPECT_EQ(0, std::memcmp(imported->bytes.data() + 1, expected, sizeof expected));

  // Starting from a known pointer shows that the refused import leaves the output as it was,
  // neither cleared nor replaced.
  vumo_signing_public_key* again = imported;
  EXPECT_EQ(vumo_account_keychain_signing_import(stored.account(), seed.data(), &again), STATUS_STORAGE_CONSTRAINT);
  EXPECT_EQ(again, imported);
  EXPECT_EQ(stored.integer("SELECT count(*) FROM keypairs;"), 1);
  // An imported key has no roles yet. They are set when an operation that grants it some is
  // signed.
  EXPECT_EQ(stored.integer("SELECT roles FROM keypairs WHERE address = " + address_id(imported->bytes) + ";"), 0);
  EXPECT_EQ(stored.integer("SELECT created_at FROM keypairs;"), now_);
  vumo_signing_public_key_destroy(imported);
}

TEST_F(Keychain, CreatedKeyPairsAreStoredWithoutRolesAtTheNetworkTime) {
  StoredAccount stored("create");
  vumo_signing_public_key* signing = nullptr;
  ASSERT_EQ(vumo_account_keychain_signing_create(stored.account(), &signing), STATUS_OK);
  vumo_exchange_public_key* exchange = nullptr;
  ASSERT_EQ(vumo_account_keychain_exchange_create(stored.account(), &exchange), STATUS_OK);
  std::unique_ptr<vumo_exchange_public_key> exchange_owned(exchange);
  // The first byte of an address tells the two kinds apart: 0 for a signing key, 1 for an exchange
  // key. The expected stored length below is chosen by the same byte.
  EXPECT_EQ(signing->bytes[0], 0);
  EXPECT_EQ(exchange->bytes[0], 1);
  for (const Bytes* key : {&signing->bytes, &exchange->bytes}) {
    ASSERT_EQ(key->size(), 33u);
    // Joins three columns into one string so that a single comparison covers them: with now_ at
    // 1000, a signing pair reads "0:1000:99" and an exchange pair "0:1000:67". The last number is
    // the length of the stored pair, so a change to how pairs are stored shows up here.
    EXPECT_EQ(stored.text("SELECT roles || ':' || created_at || ':' || length(keypair) FROM keypairs WHERE address = " +
                          address_id(*key) + ";"),
              "0:" + std::to_string(now_) + ((*key)[0] == 0 ? ":99" : ":67"));
  }
  auto held = stored.in_transaction(
      [&](core::storage::Connection& c) { return query::keypair_signing_by_address(c, signing->bytes); });
  // Both checks are needed: the first says that the query ran, the second that it found a pair.
  // Reading it back by address shows that the stored bytes still decode as a signing pair.
  ASSERT_TRUE(held && *held);
  vumo_signing_public_key_destroy(signing);
}

TEST_F(Keychain, AssociationsAreListedByIdentityAndRolesAndByKey) {
  StoredAccount stored("associations");
  const auto identity = SigningKeyPair::generate().public_key;
  const auto unrecorded = SigningKeyPair::generate().public_key;  // associations but no identities row
  const auto invoker = SigningKeyPair::generate();                // roles 17
  const auto document = SigningKeyPair::generate();               // roles 256
  const auto exchange = ExchangeKeyPair::generate();              // roles 16
  const auto loose = SigningKeyPair::generate();                  // no association
  ASSERT_TRUE(stored.in_transaction([&](core::storage::Connection& c) -> core::Result<void> {
    // The loose key gets a role but no association, so it shows that holding a role is not enough
    // to be listed under an identity.
    for (auto [pair, roles] : {std::pair{&invoker, 17}, std::pair{&document, 256}, std::pair{&loose, 1}}) {
      if (auto made = query::keypair_signing_create(c, *pair, roles, 0); !made) return made;
    }
    if (auto made = query::keypair_exchange_create(c, exchange, 16, 0); !made) return made;
    if (auto made = query::identity_create(c, identity, 0); !made) return made;
    // Creates just the address. The association made for it below needs the address to exist,
    // while the missing identities row is what the test is after.
    if (auto made = query::address_create(c, unrecorded); !made) return made;
    for (const Bytes* key : {&invoker.public_key, &document.public_key, &exchange.public_key}) {
      if (auto made = query::keypair_association_create(c, identity, *key, 0); !made) return made;
    }
    // The invoker belongs to two addresses, so the lookup by key further down has more than one
    // result to return.
    return query::keypair_association_create(c, unrecorded, invoker.public_key, 1);
  }));

  auto identity_key = key_handle(identity);
  // A key is listed when it has all the bits asked for. Invocation finds the keys with 17 and 16,
  // verification finds the one with 17, and both together, 16 | 1 = 17, leave out the exchange key
  // with 16. Zero asks for nothing and so lists the three associated keys.
  const std::vector<std::pair<vumo_identity_key_role, std::vector<Bytes>>> by_roles = {
      {0, {invoker.public_key, document.public_key, exchange.public_key}},
      {KEY_ROLE_INVOCATION, {invoker.public_key, exchange.public_key}},
      {KEY_ROLE_VERIFICATION, {invoker.public_key}},
      {KEY_ROLE_INVOCATION | KEY_ROLE_VERIFICATION, {invoker.public_key}},
      {256, {document.public_key}},
      {KEY_ROLE_ASSERTION, {}},
  };
  for (const auto& [roles, expected] : by_roles) {
    vumo_collection_signing_public_key* found = nullptr;
    ASSERT_EQ(vumo_account_keychain_signing_associated_with(stored.account(), identity_key.get(), roles, &found),
              STATUS_OK);
    auto keys = elements(found);
    // Both sides are sorted before comparing, so the test does not depend on the order in which
    // the store returns the keys.
    std::sort(keys.begin(), keys.end());
    auto wanted = expected;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(keys, wanted) << "roles " << roles;
  }
  // Two ways to get an empty list with STATUS_OK: an address that has an association but no
  // identities row, and a key that is no identity at all. Neither counts as an error.
  for (const Bytes& other : {unrecorded, loose.public_key}) {
    vumo_collection_signing_public_key* found = nullptr;
    auto handle = key_handle(other);
    ASSERT_EQ(vumo_account_keychain_signing_associated_with(stored.account(), handle.get(), 0, &found), STATUS_OK);
    EXPECT_TRUE(elements(found).empty());
  }

  // The lookup in this direction does not need an identities row: the invoker's result includes
  // the unrecorded address, which the lookup by identity just above did not answer for.
  const std::vector<std::pair<Bytes, std::vector<Bytes>>> by_key = {
      {invoker.public_key, {identity, unrecorded}},
      {exchange.public_key, {identity}},
      {loose.public_key, {}},
  };
  for (const auto& [key, expected] : by_key) {
    vumo_collection_signing_public_key* found = nullptr;
    auto handle = key_handle(key);
    ASSERT_EQ(vumo_account_keychain_signing_associated_to(stored.account(), handle.get(), &found), STATUS_OK);
    auto identities = elements(found);
    std::sort(identities.begin(), identities.end());
    auto wanted = expected;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(identities, wanted);
  }

  // Only a damaged store holds an identity address too short to be a key.
  ASSERT_TRUE(stored.execute("INSERT INTO addresses (address) VALUES (x'0102');"));
  // The loose key had no associations until now, so the two-byte address is the only one the
  // lookup can return for it.
  ASSERT_TRUE(stored.execute("INSERT INTO keypair_associations (identity_address, keypair_address, sequence) VALUES "
                             "((SELECT id FROM addresses WHERE address = x'0102'), " +
                             address_id(loose.public_key) + ", 0);"));
  auto* untouched = reinterpret_cast<vumo_collection_signing_public_key*>(0x1);
  auto handle = key_handle(loose.public_key);
  // One bad address fails the whole call: it is not skipped, and no partial list is handed out.
  EXPECT_EQ(vumo_account_keychain_signing_associated_to(stored.account(), handle.get(), &untouched),
            STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH);
  EXPECT_EQ(untouched, reinterpret_cast<vumo_collection_signing_public_key*>(0x1));
}

// ---- identity list and signing -----------------------------------------------------------

TEST(IdentityList, ListsEachIdentityWithARowAndAnAssociatedStoredKeyOnce) {
  // The empty store comes first: having no identities is a success with an empty collection, not
  // an error or a null result.
  StoredAccount stored("list");
  vumo_collection_signing_public_key* listed = nullptr;
  ASSERT_EQ(vumo_account_identity_list(stored.account(), &listed), STATUS_OK);
  EXPECT_TRUE(elements(listed).empty());

  // Each address lacks something different: own has a row and two keys, without_keys has a row and
  // no association, and without_row has an association and no row. Just the first meets both
  // conditions.
  const auto own = SigningKeyPair::generate().public_key;
  const auto without_keys = SigningKeyPair::generate().public_key;
  const auto without_row = SigningKeyPair::generate().public_key;
  const auto first = SigningKeyPair::generate();
  const auto second = SigningKeyPair::generate();
  ASSERT_TRUE(stored.in_transaction([&](core::storage::Connection& c) -> core::Result<void> {
    for (const auto* pair : {&first, &second}) {
      if (auto made = query::keypair_signing_create(c, *pair, 0, 0); !made) return made;
    }
    for (const Bytes* identity : {&own, &without_keys}) {
      if (auto made = query::identity_create(c, *identity, 0); !made) return made;
    }
    if (auto made = query::address_create(c, without_row); !made) return made;
    if (auto made = query::keypair_association_create(c, own, first.public_key, 0); !made) return made;
    // The second key is what tests "once" in the name: a plain join of identities with their
    // associations would give own twice.
    if (auto made = query::keypair_association_create(c, own, second.public_key, 0); !made) return made;
    return query::keypair_association_create(c, without_row, first.public_key, 0);
  }));
  ASSERT_EQ(vumo_account_identity_list(stored.account(), &listed), STATUS_OK);
  EXPECT_EQ(elements(listed), std::vector<Bytes>{own});
}

// Shares the frozen clock with the other fixtures and adds two helpers: one puts known key pairs
// into the keychain, the other reads back who signed an operation and in what order.
class IdentitySign : public FrozenClock {
 protected:
  // Imports a key pair into the keychain through the export.
  SigningKeyPair held_key(StoredAccount& stored, std::uint8_t seed_byte) {
    // Each call on one store needs its own seed byte, because importing the same seed twice is
    // refused.
    const Bytes seed(32, seed_byte);
    vumo_signing_public_key* imported = nullptr;
    EXPECT_EQ(vumo_account_keychain_signing_import(stored.account(), seed.data(), &imported), STATUS_OK);
    vumo_signing_public_key_destroy(imported);
    // The export returns just the public key, so the full pair is derived again from the same
    // seed.
    return SigningKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  }

  // Keeps the order of the signatures and any repeats, so comparing the result checks sequence and
  // duplicates as well as membership.
  static std::vector<Bytes> signers_of(const vumo_identity_operation& operation) {
    std::vector<Bytes> signers;
    for (const auto& entry : operation.operation.signatures) signers.push_back(entry.signer);
    return signers;
  }
};

TEST_F(IdentitySign, FirstOperationIsSignedByTheDocumentKeyFirstAndTheHeldGrantsAreAssociated) {
  StoredAccount stored("sign_first");
  // The keychain holds the root, assertion and exchange keys. The fourth key is named in the
  // operation but not held, to show that signing passes over it and does not fail.
  const auto root = held_key(stored, 1);
  const auto assertion = held_key(stored, 2);
  const auto unheld = SigningKeyPair::generate();
  vumo_exchange_public_key* exchange = nullptr;
  ASSERT_EQ(vumo_account_keychain_exchange_create(stored.account(), &exchange), STATUS_OK);
  // The address is copied before the handle is deleted, because the grants and the queries below
  // still need it.
  const Bytes exchange_key = exchange->bytes;
  delete exchange;

  core::hashgraph::OperationBuilder builder;
  builder.document_address(root.public_key);
  builder.timestamp = now_;
  builder.sequence = 0;
  builder.embedded_grants = {{17, root.public_key}, {2, assertion.public_key}, {4, unheld.public_key},
                             {32, exchange_key}};
  // The list is awkward on purpose: it starts with a key that is not held, puts the document key
  // third and names the assertion key twice. The result must be the root, then the assertion key
  // once.
  builder.signers = {unheld.public_key, assertion.public_key, root.public_key, assertion.public_key};
  vumo_identity_operation operation{*builder.finish()};

  ASSERT_EQ(vumo_account_identity_sign(stored.account(), &operation), STATUS_OK);
  EXPECT_EQ(signers_of(operation), (std::vector<Bytes>{root.public_key, assertion.public_key}));
  // The grant gives the document key its roles after it was marked as the document key.
  const std::string roles = "SELECT roles FROM keypairs WHERE address = ";
  EXPECT_EQ(stored.integer(roles + address_id(root.public_key) + ";"), 17);
  EXPECT_EQ(stored.integer(roles + address_id(assertion.public_key) + ";"), 2);
  // The exchange key signs nothing, yet its grant is recorded like the others: roles follow from
  // the grants and not from the signatures.
  EXPECT_EQ(stored.integer(roles + address_id(exchange_key) + ";"), 32);
  // Three of the four grants, for the root, assertion and exchange keys. The fourth names a key
  // that the keychain does not hold, so it gets no association.
  EXPECT_EQ(stored.integer("SELECT count(*) FROM keypair_associations WHERE sequence = 0 AND identity_address = " +
                           address_id(root.public_key) + ";"),
            3);
  // Signing the first operation creates the identity's row by itself, with status and both times
  // at 0. Nothing has been published or fetched at this point.
  EXPECT_EQ(stored.text("SELECT status || ':' || discovered_at || ':' || synced_at FROM identities WHERE address = " +
                        address_id(root.public_key) + ";"),
            "0:0:0");
  vumo_collection_signing_public_key* listed = nullptr;
  ASSERT_EQ(vumo_account_identity_list(stored.account(), &listed), STATUS_OK);
  EXPECT_EQ(elements(listed), std::vector<Bytes>{root.public_key});

  // Signing again repeats an association: rolled back, but a signer held since then signs.
  const auto late = SigningKeyPair::generate();
  // Appended to the operation that is already signed, so the second call meets two signers that
  // are done and one that is new.
  operation.operation.signers.push_back(late.public_key);
  ASSERT_TRUE(stored.in_transaction(
      [&](core::storage::Connection& c) { return query::keypair_signing_create(c, late, 0, 0); }));
  // The value 5 is a marker: signing would set the granted role 2 again, so finding 5 afterwards
  // proves that the write was undone.
  ASSERT_TRUE(stored.execute("UPDATE keypairs SET roles = 5 WHERE address = " + address_id(assertion.public_key) + ";"));
  // The store and the operation part ways here: the failed transaction leaves the database as it
  // was, but the new signature stays on the caller's object. The two earlier signatures are not
  // repeated, which makes three and not five.
  EXPECT_EQ(vumo_account_identity_sign(stored.account(), &operation), STATUS_STORAGE_CONSTRAINT);
  EXPECT_EQ(signers_of(operation), (std::vector<Bytes>{root.public_key, assertion.public_key, late.public_key}));
  EXPECT_EQ(stored.integer(roles + address_id(assertion.public_key) + ";"), 5) << "rolled back";
  EXPECT_EQ(stored.integer("SELECT count(*) FROM keypair_associations;"), 3);
}

TEST_F(IdentitySign, LaterOperationsAreNeverSignedWithTheDocumentKeyAndNeedAKnownIdentity) {
  StoredAccount stored("sign_later");
  const auto document = held_key(stored, 3);
  const auto assertion = held_key(stored, 4);

  // Naming the document key as a signer, no grants: nothing to do.
  core::hashgraph::OperationBuilder builder;
  // With sequence 1 this is no longer the first operation, so the document key is passed over even
  // though the keychain holds it and the operation names it as a signer.
  builder.document_address(document.public_key);
  builder.timestamp = now_;
  builder.sequence = 1;
  builder.signers = {document.public_key};
  vumo_identity_operation later{*builder.finish()};
  ASSERT_EQ(vumo_account_identity_sign(stored.account(), &later), STATUS_OK);
  EXPECT_TRUE(later.operation.signatures.empty());
  // Just the first operation creates the identity's row. A later one without grants leaves the
  // table empty.
  EXPECT_EQ(stored.integer("SELECT count(*) FROM identities;"), 0);

  // A grant for an identity the store has never seen cannot be associated.
  const auto stranger = SigningKeyPair::generate();
  // Granting to a held key makes signing try to write an association, and that write needs an
  // identity the store does not have.
  core::hashgraph::OperationBuilder unknown;
  unknown.document_address(stranger.public_key);
  unknown.timestamp = now_;
  unknown.sequence = 1;
  unknown.embedded_grants = {{2, assertion.public_key}};
  unknown.signers = {assertion.public_key};
  vumo_identity_operation granting{*unknown.finish()};
  EXPECT_EQ(vumo_account_identity_sign(stored.account(), &granting), STATUS_STORAGE_CONSTRAINT);
  // The signature is on the operation although the call failed, so a caller must not read
  // signatures as proof of success.
  EXPECT_EQ(signers_of(granting), std::vector<Bytes>{assertion.public_key});
  // Still 0 and not the granted 2: the role change was rolled back together with the association.
  EXPECT_EQ(stored.integer("SELECT roles FROM keypairs WHERE address = " + address_id(assertion.public_key) + ";"), 0);
  EXPECT_EQ(stored.integer("SELECT count(*) FROM keypair_associations;"), 0);
}

// ---- tokens ------------------------------------------------------------------------------

class Tokens : public FrozenClock {
 protected:
  // A group with the account's own member, whose signing key pair the keychain holds.
  void join_group(StoredAccount& stored) {
    // Issuing a token for a group needs all three: the group, a member in it, and that member's
    // key pair in the keychain. The refusal test below leaves out the last. A failed ASSERT in
    // here ends just this helper, not the calling test.
    ASSERT_TRUE(stored.in_transaction([&](core::storage::Connection& c) -> core::Result<void> {
      if (auto made = query::group_create(c, group_.public_key); !made) return made;
      if (auto made = query::member_create(c, group_.public_key, member_.public_key); !made) return made;
      return query::keypair_signing_create(c, member_, 0, 0);
    }));
  }

  // Every address a token names, and the caller's three, interned as a store that met them.
  void intern(StoredAccount& stored, const std::vector<Bytes>& addresses) {
    // Token rows refer to addresses by id, and storing a token does not add the ones that are
    // missing: a signer the store has not met is refused with a constraint error. So tests that
    // expect success have to call this first.
    ASSERT_TRUE(stored.in_transaction([&](core::storage::Connection& c) -> core::Result<void> {
      for (const auto& address : addresses) {
        if (auto made = query::address_create(c, address); !made) return made;
      }
      return {};
    }));
  }

  // Renders the table as one string, each row as from:to:for:kind with spaces between them. The
  // inner query orders by id, so rows appear in the order they were stored and can be compared
  // with a list built case by case.
  std::string rows(StoredAccount& stored) {
    return stored.text(
        "SELECT group_concat(hex(f.address) || ':' || hex(t.address) || ':' || hex(o.address) || ':' || kind, ' ') "
        "FROM (SELECT * FROM tokens ORDER BY id) AS tokens JOIN addresses f ON f.id = tokens.from_address "
        "JOIN addresses t ON t.id = tokens.to_address JOIN addresses o ON o.id = tokens.for_address;");
  }

  // Builds the text that rows() gives for one token. The addresses are put in upper case because
  // SQLite's hex() returns upper-case digits.
  static std::string row(const Bytes& from, const Bytes& to, const Bytes& for_address, int kind) {
    auto upper = [](std::string text) {
      // The cast to unsigned char is required: toupper is undefined for negative values, which a
      // plain char may hold.
      for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return text;
    };
    return upper(hex(from)) + ":" + upper(hex(to)) + ":" + upper(hex(for_address)) + ":" + std::to_string(kind);
  }

  // GoogleTest makes a new fixture object for each test, so each one gets its own group and member
  // keys.
  SigningKeyPair group_ = SigningKeyPair::generate();
  SigningKeyPair member_ = SigningKeyPair::generate();
};

// Reads an unsigned little-endian number of up to 8 bytes: the bytes 02 01 give 0x0102 = 258. The
// index is not checked, so the caller must know that at + size lies within the bytes.
std::int64_t le(const Bytes& bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return static_cast<std::int64_t>(value);
}

TEST_F(Tokens, IssuedPushTokenCarriesTheRegistrationSealedToTheRecipientAndIsSignedByTheMember) {
  StoredAccount stored("issue");
  join_group(stored);
  const auto recipient = ExchangeKeyPair::generate();
  // The recipient's secret half stays with the test, which is what lets it open the sealed part
  // below.
  vumo_exchange_public_key recipient_key{recipient.public_key};
  const Bytes registered = SigningKeyPair::generate().public_key;
  const std::string device = "device-token";
  vumo_platform_push apns{1, registered, Bytes(device.begin(), device.end())};
  auto group = key_handle(group_.public_key);

  // Kept across both rounds so that the two tokens can be compared at the end.
  std::vector<Bytes> issued;
  for (bool option : {true, false}) {
    vumo_token* token = nullptr;
    ASSERT_EQ(vumo_account_token_issue_push(stored.account(), group.get(), &recipient_key, &apns, option, &token),
              STATUS_OK);
    std::unique_ptr<vumo_token> owned(token);
    EXPECT_EQ(token->token.kind(), core::token::TokenKind::Push);
    const Bytes bytes = token->token.bytes();
    // The sealed part has a variable length, held in two bytes at offset 42. Each field after it
    // is therefore found relative to 44 + sealed.
    const std::size_t sealed = static_cast<std::size_t>(le(bytes, 42, 2));
    // One platform byte, a 33-byte key and the 12 characters of the device token make 46. Sealing
    // adds 48 bytes, a 32-byte ephemeral key and a 16-byte tag, which gives 94.
    const std::size_t payload_size = 1 + 33 + device.size();
    ASSERT_EQ(sealed, payload_size + 48);
    // The fixed 207 bytes are 44 before the sealed part, three 33-byte keys after it and a 64-byte
    // signature: 44 + 99 + 64. With 94 sealed bytes the token has 301.
    ASSERT_EQ(bytes.size(), 207 + sealed);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 3);
    // The boolean argument shows up as the value 2 in the four flag bytes that start at offset 2.
    // No other flag may be set in either round.
    EXPECT_EQ(le(bytes, 2, 4), option ? 2 : 0);
    EXPECT_EQ(le(bytes, 26, 8), now_);
    EXPECT_EQ(le(bytes, 34, 8), INT64_MAX);

    Bytes payload(payload_size);
    // libsodium takes the raw 32-byte key, so the leading kind byte of the address is skipped.
    ASSERT_EQ(crypto_box_seal_open(payload.data(), bytes.data() + 44, sealed, recipient.public_key.data() + 1,
                                   recipient.secret_key.data()),
              0);
    // The opened payload is the platform number, the registered key and the device token, one
    // after another with no separators. The key has a fixed size, so whatever follows it is the
    // device token.
    Bytes expected{1};
    expected.insert(expected.end(), registered.begin(), registered.end());
    expected.insert(expected.end(), device.begin(), device.end());
    EXPECT_EQ(payload, expected);

    // The first of the three keys after the sealed part belongs to the token itself. The group
    // follows it, then the member that signs.
    const Bytes token_key(bytes.begin() + 44 + sealed, bytes.begin() + 77 + sealed);
    EXPECT_EQ(Bytes(bytes.begin() + 77 + sealed, bytes.begin() + 110 + sealed), group_.public_key);
    EXPECT_EQ(Bytes(bytes.begin() + 110 + sealed, bytes.begin() + 143 + sealed), member_.public_key);
    // The signature covers everything before it, so the message is the token without its last 64
    // bytes.
    EXPECT_TRUE(core::keypair::verify_signature(member_.public_key, Bytes(bytes.begin(), bytes.end() - 64),
                                                Bytes(bytes.end() - 64, bytes.end())));
    EXPECT_EQ(stored.text("SELECT roles || ':' || created_at FROM keypairs WHERE address = " + address_id(token_key) +
                          ";"),
              "1024:" + std::to_string(now_));
    // The token's key must be held as a full exchange pair: the role check alone would pass for a
    // row whose pair could not be read back.
    auto kept = stored.in_transaction(
        [&](core::storage::Connection& c) { return query::keypair_exchange_by_address(c, token_key); });
    ASSERT_TRUE(kept && *kept);
    issued.push_back(bytes);
  }
  // Each token gets its own key pair, so the two differ in more than the flag.
  EXPECT_NE(issued[0], issued[1]);
  // One stored pair for each issued token; the second did not replace the first.
  EXPECT_EQ(stored.integer("SELECT count(*) FROM keypairs WHERE roles = 1024;"), 2);
}

TEST_F(Tokens, IssueForAGroupWithoutAMemberKeyPairAnswers103AndStoresNothing) {
  StoredAccount stored("issue_refused");
  vumo_exchange_public_key recipient{ExchangeKeyPair::generate().public_key};
  vumo_platform_push fcm{0, SigningKeyPair::generate().public_key, {'t'}};
  ASSERT_TRUE(stored.in_transaction([&](core::storage::Connection& c) -> core::Result<void> {
    if (auto made = query::group_create(c, group_.public_key); !made) return made;
    return query::member_create(c, group_.public_key, member_.public_key);  // its key pair is not held
  }));
  // Two different causes with the same answer: a group the store knows whose member's key pair is
  // not held, and a group it has never seen.
  for (const Bytes& address : {group_.public_key, SigningKeyPair::generate().public_key}) {
    auto group = key_handle(address);
    vumo_token* token = reinterpret_cast<vumo_token*>(0x1);
    EXPECT_EQ(vumo_account_token_issue_push(stored.account(), group.get(), &recipient, &fcm, false, &token),
              STATUS_KEY_PAIR_NOT_FOUND);
    EXPECT_EQ(token, reinterpret_cast<vumo_token*>(0x1));
  }
  // The token's own key pair must not be left behind when issuing fails, so the table stays empty.
  EXPECT_EQ(stored.integer("SELECT count(*) FROM keypairs;"), 0);
}

// A token of `type` laid out as the store reads it: `size` bytes, the header flags, and the
// given 33-byte addresses at their offsets.
Bytes laid_out(std::uint8_t type, std::size_t size, std::uint32_t flags,
               const std::vector<std::pair<std::size_t, Bytes>>& at) {
  // Bytes that are not set stay zero, including times and signature, so these tokens are not
  // validly signed. The size must be at least 2 for the version and type, and each offset needs 33
  // bytes after it, since the copy checks nothing.
  Bytes token(size, 0);
  token[0] = 1;
  token[1] = type;
  // The flags are written little-endian: 4 becomes 04 00 00 00. The size check lets the two-byte
  // header case pass without writing past the end.
  for (std::size_t i = 0; i < 4 && 2 + i < size; ++i) token[2 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
  for (const auto& [offset, address] : at) std::copy(address.begin(), address.end(), token.begin() + offset);
  return token;
}

TEST_F(Tokens, StoreFilesEachTypeUnderTheAddressesItCarries) {
  StoredAccount stored("store");
  // Each role has a key of its own, so an address filed in the wrong column changes the expected
  // text.
  const auto signer = SigningKeyPair::generate();
  const Bytes bearer = SigningKeyPair::generate().public_key;
  const Bytes from = SigningKeyPair::generate().public_key;
  const Bytes to = SigningKeyPair::generate().public_key;
  const Bytes for_address = SigningKeyPair::generate().public_key;
  const Bytes issuer = SigningKeyPair::generate().public_key;
  intern(stored, {signer.public_key, bearer, from, to, for_address, issuer});
  const auto registered_pair = SigningKeyPair::generate();
  // The registration token is accepted just when the keychain holds the pair it registers. The
  // refusal test below shows the same layout failing without it.
  ASSERT_TRUE(stored.in_transaction(
      [&](core::storage::Connection& c) { return query::keypair_signing_create(c, registered_pair, 0, 0); }));
  // Neither exchange key is interned, and the push cases still succeed: the row does not refer to
  // them, so just the addresses that are filed have to be known.
  const Bytes push_key = ExchangeKeyPair::generate().public_key;
  const Bytes recipient = ExchangeKeyPair::generate().public_key;

  struct Case {
    const char* name;
    Bytes token;
    std::string row;
  };
  // Addresses carried by the token win, and the caller's fill the gaps: a bearer token that names
  // a bearer is filed to it, one without goes to the caller's address. Type 5 carries none and
  // uses all three of the caller's; a registration uses none of them. The stored kind is not the
  // type byte less one: push is type 3 and kind 1, bearer is type 2 and kind 2.
  const std::vector<Case> cases = {
      {"authentication", laid_out(1, 171, 0, {{74, signer.public_key}}), row(signer.public_key, to, for_address, 0)},
      {"bearer", *core::token::issue_bearer_token(signer, bearer, 1, 2), row(signer.public_key, bearer, for_address, 2)},
      {"bearer without bearer", *core::token::issue_bearer_token(signer, std::nullopt, 1, 2),
       row(signer.public_key, to, for_address, 2)},
      {"push", *core::token::issue_push_token(signer, bearer, recipient, push_key, 1, 2, false, Bytes{1, 2}),
       row(signer.public_key, bearer, for_address, 1)},
      {"push without bearer",
       *core::token::issue_push_token(signer, std::nullopt, recipient, push_key, 1, 2, false, Bytes{1, 2}),
       row(signer.public_key, to, for_address, 1)},
      {"subscription", *core::token::issue_subscription_token(signer, bearer, 1),
       row(signer.public_key, bearer, for_address, 3)},
      {"type 5", laid_out(5, 42, 0, {}), row(from, to, for_address, 4)},
      {"registration", laid_out(6, 205, 0, {{42, issuer}, {75, registered_pair.public_key}, {108, bearer}}),
       row(bearer, registered_pair.public_key, issuer, 5)},
  };
  auto from_handle = key_handle(from);
  auto to_handle = key_handle(to);
  auto for_handle = key_handle(for_address);
  std::string expected;
  for (const auto& [name, bytes, filed] : cases) {
    vumo_token token{*core::token::Token::decode(bytes)};
    EXPECT_EQ(vumo_account_token_store(stored.account(), from_handle.get(), to_handle.get(), for_handle.get(), &token),
              STATUS_OK)
        << name;
    // Collected in the order of storing, with a space before each row but the first, to match what
    // rows() returns.
    expected += (expected.empty() ? "" : " ") + filed;
  }
  EXPECT_EQ(rows(stored), expected);
  // The token is kept byte for byte. The literal in the query is the bearer token from the second
  // case.
  EXPECT_EQ(stored.integer("SELECT count(*) FROM tokens WHERE token = x'" + hex(cases[1].token) + "';"), 1);

  // Nothing makes a token unique: the same one twice is two rows.
  vumo_token again{*core::token::Token::decode(cases[1].token)};
  EXPECT_EQ(vumo_account_token_store(stored.account(), from_handle.get(), to_handle.get(), for_handle.get(), &again),
            STATUS_OK);
  // Eight cases and the repeated one make nine rows.
  EXPECT_EQ(stored.integer("SELECT count(*) FROM tokens;"), static_cast<std::int64_t>(cases.size()) + 1);
}

TEST_F(Tokens, StoreRefusesTokensItCannotFileAndLeavesTheStoreAsItWas) {
  StoredAccount stored("store_refused");
  const auto signer = SigningKeyPair::generate();
  const Bytes known = SigningKeyPair::generate().public_key;
  // Just two addresses are interned, which is the number the last check expects to find again.
  intern(stored, {signer.public_key, known});
  const Bytes recipient = ExchangeKeyPair::generate().public_key;
  const Bytes push_key = ExchangeKeyPair::generate().public_key;
  const Bytes push = *core::token::issue_push_token(signer, known, recipient, push_key, 1, 2, false, Bytes{1, 2});
  const Bytes bearer = *core::token::issue_bearer_token(signer, known, 1, 2);
  // Takes the token by value, so shortening it leaves the original intact for the other cases.
  auto truncated = [](Bytes token, std::size_t size) {
    token.resize(size);
    return token;
  };
  Bytes overlong = push;  // its sealed length points past its end
  // The length field becomes 0xffff, or 65535 bytes, far more than the token holds. It has to be
  // compared with the real size before anything is read behind it.
  overlong[42] = 0xff;
  overlong[43] = 0xff;

  const Bytes unseen = SigningKeyPair::generate().public_key;
  // Most sizes are one byte short of a needed field. An authentication signer at 74 ends at 74 +
  // 33 = 107, so 106 is too short; a registration's last address at 108 ends at 141, so 140 is.
  // Taking 65 bytes off a push token removes the signature and the last byte of the signer, and 43
  // bytes cut the two-byte length at 42 in half.
  const std::vector<std::tuple<const char*, Bytes, vumo_status>> cases = {
      {"authentication short of its signer", laid_out(1, 106, 0, {}), STATUS_TOKEN_ENCODING_INVALID},
      {"bearer short of its signer", truncated(bearer, 107), STATUS_TOKEN_ENCODING_INVALID},
      {"bearer without bearer short of its signer", laid_out(2, 74, 4, {}), STATUS_TOKEN_ENCODING_INVALID},
      {"push short of its signer", truncated(push, push.size() - 64 - 1), STATUS_TOKEN_ENCODING_INVALID},
      {"push without its sealed length", truncated(push, 43), STATUS_TOKEN_ENCODING_INVALID},
      {"push whose sealed length runs past its end", overlong, STATUS_TOKEN_ENCODING_INVALID},
      {"subscription short of its signer", laid_out(4, 107, 0, {}), STATUS_TOKEN_ENCODING_INVALID},
      {"registration short of its issuer", laid_out(6, 140, 0, {}), STATUS_TOKEN_ENCODING_INVALID},
      {"header only", laid_out(2, 2, 0, {}), STATUS_TOKEN_ENCODING_INVALID},
      {"signer never seen", laid_out(4, 172, 0, {{42, known}, {75, unseen}}), STATUS_STORAGE_CONSTRAINT},
      {"registration for a key pair not held", laid_out(6, 205, 0, {{42, known}, {75, known}, {108, known}}),
       STATUS_TOKEN_BEARER_MISMATCH},
  };
  // The caller's three addresses are all known, so each refusal comes from the token.
  auto handle = key_handle(known);
  for (const auto& [name, bytes, status] : cases) {
    // Decode accepts these tokens, so it is the store call that has to find the damage.
    vumo_token token{*core::token::Token::decode(bytes)};
    EXPECT_EQ(vumo_account_token_store(stored.account(), handle.get(), handle.get(), handle.get(), &token), status)
        << name;
  }
  EXPECT_EQ(stored.integer("SELECT count(*) FROM tokens;"), 0);
  // Not even the unseen signer's address was added: a refused token leaves no trace in either
  // table.
  EXPECT_EQ(stored.integer("SELECT count(*) FROM addresses;"), 2);
}

// ---- values ------------------------------------------------------------------------------

using Values = FrozenClock;

// A failed lookup and a stored empty value both come back as empty bytes, so the expected status
// is what tells them apart. Callers that expect a miss pass the status and ignore the result.
Bytes looked_up(vumo_account* account, const char* key, vumo_status expected = STATUS_OK) {
  vumo_bytes_buffer* buffer = nullptr;
  EXPECT_EQ(vumo_account_value_lookup(account, key, &buffer), expected) << key;
  if (buffer == nullptr) return {};
  Bytes bytes = buffer->bytes;
  delete buffer;
  return bytes;
}

// Keeps the order of the collection, which the listing test relies on. The prefix goes through
// unchanged, so it may be null.
std::vector<std::string> keys(vumo_account* account, const char* prefix) {
  vumo_collection_value_key* collection = nullptr;
  EXPECT_EQ(vumo_account_value_keys(account, prefix, &collection), STATUS_OK);
  std::vector<std::string> out;
  for (const auto& element : collection->elements) out.push_back(*element);
  delete collection;
  return out;
}

TEST_F(Values, StoredBytesComeBackUnderTheirExactKey) {
  StoredAccount stored("values");
  // Zero bytes at the start and the end, and one byte that is not valid text: any handling of the
  // value as a string would cut or change it.
  const std::uint8_t binary[] = {0, 1, 0xff, 0};
  ASSERT_EQ(vumo_account_value_store(stored.account(), "binary", binary, sizeof binary), STATUS_OK);
  EXPECT_EQ(looked_up(stored.account(), "binary"), Bytes(binary, binary + sizeof binary));
  EXPECT_EQ(stored.integer("SELECT modified FROM user_values;"), now_);

  // A length of 0 stores an empty value. The lookup then succeeds, which sets it apart from a key
  // that was never stored.
  ASSERT_EQ(vumo_account_value_store(stored.account(), "empty", binary, 0), STATUS_OK);
  EXPECT_EQ(looked_up(stored.account(), "empty"), Bytes{});

  auto* untouched = reinterpret_cast<vumo_bytes_buffer*>(0x1);
  EXPECT_EQ(vumo_account_value_lookup(stored.account(), "never", &untouched), STATUS_VALUE_NOT_FOUND);
  EXPECT_EQ(untouched, reinterpret_cast<vumo_bytes_buffer*>(0x1));

  // A null value with a length above 0 is refused by the store and not taken as empty. The count
  // stays at 2, for "binary" and "empty".
  EXPECT_EQ(vumo_account_value_store(stored.account(), "null", nullptr, 4), STATUS_STORAGE_CONSTRAINT);
  EXPECT_EQ(stored.integer("SELECT count(*) FROM user_values;"), 2);

  // Keys differing in ASCII case share one slot, which keeps the latest spelling.
  ASSERT_EQ(vumo_account_value_store(stored.account(), "ABC", binary, 1), STATUS_OK);
  // The lookup compares keys exactly, so "abc" is not found although it shares a slot with the
  // stored "ABC".
  looked_up(stored.account(), "abc", STATUS_VALUE_NOT_FOUND);
  // Passes the third byte, 0xff, so the new value can be told from the 0 stored under the other
  // spelling.
  ASSERT_EQ(vumo_account_value_store(stored.account(), "abc", binary + 2, 1), STATUS_OK);
  EXPECT_EQ(looked_up(stored.account(), "abc"), Bytes{0xff});
  EXPECT_EQ(keys(stored.account(), "ab"), std::vector<std::string>{"abc"});

  // Removing a key that matches nothing still answers OK, so the status does not tell whether
  // anything was removed.
  EXPECT_EQ(vumo_account_value_remove(stored.account(), "ABC"), STATUS_OK);
  EXPECT_EQ(looked_up(stored.account(), "abc"), Bytes{0xff}) << "removal matches the exact key";
  EXPECT_EQ(vumo_account_value_remove(stored.account(), "abc"), STATUS_OK);
  looked_up(stored.account(), "abc", STATUS_VALUE_NOT_FOUND);
}

TEST_F(Values, KeysAreListedInByteOrderByTheStoresPrefixMatch) {
  StoredAccount stored("keys");
  const std::uint8_t value[] = {1};
  // Stored in an order that differs from the expected one, so the listing has to do the sorting.
  // The keys mix upper and lower case and include one that is not ASCII.
  for (const char* key : {"ab1", "AB2", "abc", "xab", "B", "a", "\xC3\xA9t\xC3\xA9"}) {
    ASSERT_EQ(vumo_account_value_store(stored.account(), key, value, 1), STATUS_OK);
  }
  // Byte order puts upper case (A is 0x41) before lower case (a is 0x61), and the key that begins
  // with 0xC3 last.
  const std::vector<std::string> all = {"AB2", "B", "a", "ab1", "abc", "xab", "\xC3\xA9t\xC3\xA9"};
  // The prefix acts as a pattern that ignores ASCII case: _ stands for one character and % for any
  // run of them. So "a_" finds AB2, ab1 and abc but not the single "a", and "%b" finds each key
  // that contains a b. Null and the empty prefix both list everything.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {nullptr, all},
      {"", all},
      {"ab", {"AB2", "ab1", "abc"}},
      {"a_", {"AB2", "ab1", "abc"}},
      {"%b", {"AB2", "B", "ab1", "abc", "xab"}},
      {"\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
      {"zz", {}},
  };
  for (const auto& [prefix, expected] : cases) {
    // A null prefix is replaced for the message, because streaming a null character pointer is not
    // allowed.
    EXPECT_EQ(keys(stored.account(), prefix), expected) << (prefix == nullptr ? "NULL" : prefix);
  }
}

TEST_F(Values, AnExpiryAppliesToTheValueItWasStoredWithUntilTheKeyIsStoredAgain) {
  StoredAccount stored("expiry");
  const std::uint8_t value[] = {7};
  // Runs the store's expiry pass directly, as of the frozen time, so the test decides when expired
  // values go and need not wait.
  auto cleanup = [&] {
    ASSERT_TRUE(stored.in_transaction([&](core::storage::Connection& c) {
      return query::expired_entities_delete(c, core::storage::ExpiringEntity::UserValue, now_);
    }));
  };
  // A past expiry is accepted; the value stays readable until the cleanup pass.
  ASSERT_EQ(vumo_account_value_store_with_expiry(stored.account(), "gone", value, 1, now_ - 1), STATUS_OK);
  // The expiry is a row of its own that refers to the value by id and entity type. It keeps the
  // past time as given, now_ - 1, and does not raise it to the present.
  EXPECT_EQ(stored.text("SELECT entity_type || ':' || created || ':' || expires FROM ttls WHERE entity_id = "
                        "(SELECT id FROM user_values WHERE key = 'gone');"),
            "6:" + std::to_string(now_) + ":" + std::to_string(now_ - 1));
  EXPECT_EQ(looked_up(stored.account(), "gone"), Bytes{7});

  ASSERT_EQ(vumo_account_value_store_with_expiry(stored.account(), "kept", value, 1, now_ - 1), STATUS_OK);
  // Storing the key again without an expiry drops the old one. If it stayed, the cleanup would
  // delete this value too, since its time had already passed.
  ASSERT_EQ(vumo_account_value_store(stored.account(), "kept", value, 1), STATUS_OK);
  ASSERT_EQ(vumo_account_value_store_with_expiry(stored.account(), "later", value, 1, now_ + 60), STATUS_OK);
  cleanup();
  // Of the three, just "gone" still has an expiry in the past: "kept" has none any more, and
  // "later" has 60 seconds left.
  looked_up(stored.account(), "gone", STATUS_VALUE_NOT_FOUND);
  EXPECT_EQ(looked_up(stored.account(), "kept"), Bytes{7});
  EXPECT_EQ(looked_up(stored.account(), "later"), Bytes{7});

  // A failing expiry insert takes the value's store with it.
  ASSERT_TRUE(stored.execute("CREATE TRIGGER refuse BEFORE INSERT ON ttls BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  EXPECT_EQ(vumo_account_value_store_with_expiry(stored.account(), "both", value, 1, now_ + 60),
            STATUS_STORAGE_CONSTRAINT);
  looked_up(stored.account(), "both", STATUS_VALUE_NOT_FOUND);
}

}  // namespace
}  // namespace vumo::interface::testing
