// Identity execute and resolve, and their twins, against a devnet process: an operation
// signed with keys imported through the keychain is published by one account and resolved by
// another; the resolve cache answers at once from the store.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "account/handle.hpp"
#include "account/operation.hpp"
#include "devnet_accounts.hpp"
#include "hashgraph/operation_builder.hpp"
#include "keypair/keypair.hpp"
#include "records/values.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using core::keypair::SigningKeyPair;

using AccountIdentity = DevnetAccounts;

using Completed = testing::Completed<vumo_identity_document>;

// A key pair the account's keychain imports from `seed_byte`, through the export.
SigningKeyPair imported(vumo_account* account, std::uint8_t seed_byte) {
  // The seed is one byte repeated 32 times, so a given seed_byte yields the same pair in each run.
  // Within one account each call needs a different byte, because importing a seed twice is
  // refused.
  const Bytes seed(32, seed_byte);
  vumo_signing_public_key* key = nullptr;
  EXPECT_EQ(vumo_account_keychain_signing_import(account, seed.data(), &key), STATUS_OK);
  vumo_signing_public_key_destroy(key);
  // The export hands back just the public key. Deriving the pair again from the same seed gives
  // the test the secret half too, which it needs when it signs an operation itself.
  return SigningKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// Copies the keys out in the collection's order, then destroys the collection, so the caller must
// not use its pointer afterwards.
std::vector<Bytes> listed(vumo_collection_signing_public_key* collection) {
  std::vector<Bytes> out;
  for (const auto& element : collection->elements) out.push_back(*element);
  vumo_collection_signing_public_key_destroy(collection);
  return out;
}

// Runs a one-number query directly on the account's own store, past the exports. A missing
// connection, a failed statement and a NULL column all give -1, which no real count can equal, so
// a broken query shows up as a failed expectation.
std::int64_t count(vumo_account* account, const std::string& sql) {
  auto connection = account->core->storage()->load();
  if (!connection) return -1;
  auto read = core::storage::Transaction::run(*connection, [&](core::storage::Connection& held) -> core::Result<std::int64_t> {
    auto statement = core::storage::statement::prepare(held, sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto row = core::storage::statement::step_row(*statement); !row) return std::unexpected(row.error());
    auto value = core::storage::statement::column_integer_optional(*statement, 0);
    if (!value) return std::unexpected(value.error());
    return value->value_or(-1);
  });
  return read.value_or(-1);
}

// The three key pairs of one test identity. The root key's public half is also the address of the
// identity's document, so looking up the identity means looking up that key.
struct Identity {
  SigningKeyPair root;
  SigningKeyPair assertion;
  SigningKeyPair authentication;

  // The creating operation, unsigned: the account signs it with its keychain's keys.
  vumo_identity_operation genesis(std::int64_t timestamp) const {
    // Sequence 0 makes this the first operation of the document. The builder's result is
    // dereferenced unchecked, so the fields set here must be enough for finish() to succeed.
    core::hashgraph::OperationBuilder builder;
    builder.document_address(root.public_key);
    builder.timestamp = timestamp;
    builder.sequence = 0;
    builder.embedded_grants = {{KEY_ROLE_INVOCATION | KEY_ROLE_VERIFICATION, root.public_key},
                               {KEY_ROLE_ASSERTION, assertion.public_key},
                               {KEY_ROLE_AUTHENTICATION, authentication.public_key}};
    // The order here is the order in which the tests find the signatures: the root's comes first,
    // and a key missing from the keychain in third place leaves exactly two signatures behind.
    builder.signers = {root.public_key, assertion.public_key, authentication.public_key};
    return vumo_identity_operation{*builder.finish()};
  }
};

TEST_F(AccountIdentity, ExecutedOperationIsListedAndResolvedByAnotherAccountAndCachedByItsOwner) {
  Seen owner_seen, reader_seen;
  vumo_account* owner = connected("owner", owner_seen);
  vumo_account* reader = connected("reader", reader_seen);
  const Identity identity{imported(owner, 1), imported(owner, 2), imported(owner, 3)};
  // Set 100 seconds back so that the later moments used below, created + 1, + 10 and + 11, are
  // still in the past.
  const std::int64_t created = core::account::operation::network_now_seconds() - 100;

  auto genesis = identity.genesis(created);
  ASSERT_EQ(vumo_account_identity_execute(owner, &genesis), STATUS_OK);
  // Execute signs the caller's own operation object in place, so the three signatures can be read
  // here and are encoded with it further down.
  ASSERT_EQ(genesis.operation.signatures.size(), 3u);
  EXPECT_EQ(genesis.operation.signatures[0].signer, identity.root.public_key);
  EXPECT_EQ(count(owner, "SELECT count(*) FROM identity_operations;"), 1);

  vumo_collection_signing_public_key* own = nullptr;
  ASSERT_EQ(vumo_account_identity_list(owner, &own), STATUS_OK);
  EXPECT_EQ(listed(own), std::vector<Bytes>{identity.root.public_key});
  vumo_signing_public_key address{identity.root.public_key};
  vumo_collection_signing_public_key* assertion_keys = nullptr;
  ASSERT_EQ(vumo_account_keychain_signing_associated_with(owner, &address, KEY_ROLE_ASSERTION, &assertion_keys),
            STATUS_OK);
  EXPECT_EQ(listed(assertion_keys), std::vector<Bytes>{identity.assertion.public_key});

  // The reader never recorded the identity: it asks the network, and completes elsewhere.
  vumo_identity_document* document = nullptr;
  ASSERT_EQ(vumo_account_identity_resolve(reader, &address, &document), STATUS_OK);
  std::unique_ptr<vumo_identity_document> owned(document);
  EXPECT_TRUE(document->document.has_roles_at(identity.assertion.public_key, KEY_ROLE_ASSERTION, created + 1));
  // Resolving records the fetched operation, but gives the reader no row in identities. The owner
  // has both after publishing.
  EXPECT_EQ(count(reader, "SELECT count(*) FROM identity_operations;"), 1);
  EXPECT_EQ(count(reader, "SELECT count(*) FROM identities;"), 0);
  Completed fetched;
  // The async exports take the address of the callback variable, so one variable can serve both
  // resolves while each passes its own Completed as user data.
  vumo_completion_identity_document_cb resolved = Completed::with_result;
  vumo_account_identity_resolve_async(reader, &address, &resolved, &fetched);
  ASSERT_TRUE(fetched.wait_once());
  EXPECT_EQ(fetched.status, STATUS_OK);
  ASSERT_NE(fetched.result, nullptr);
  // A network answer is completed off the calling thread. The cached resolve below shows the
  // opposite case, with equal thread ids.
  EXPECT_NE(fetched.thread, std::this_thread::get_id());

  // The owner synced the identity when it published it: the store answers before returning.
  Completed cached;
  vumo_account_identity_resolve_async(owner, &address, &resolved, &cached);
  // Checked without waiting: the callback must already have run when the call returns.
  EXPECT_EQ(cached.calls, 1);
  EXPECT_EQ(cached.status, STATUS_OK);
  EXPECT_EQ(cached.thread, std::this_thread::get_id());
  ASSERT_NE(cached.result, nullptr);
  EXPECT_TRUE(cached.result->document.has_roles_at(identity.root.public_key, KEY_ROLE_INVOCATION, created + 1));

  // A later operation through the twin: published, and seen by the reader's next resolve.
  const auto added = imported(owner, 4);
  // Rebuilds the document from the signed first operation, because the builder for the next
  // operation takes the current document as its starting point.
  auto document_now = core::hashgraph::Hashgraph::from_operations(std::vector<Bytes>{genesis.operation.encode()});
  ASSERT_TRUE(document_now);
  auto builder = core::hashgraph::OperationBuilder::for_next_operation(*document_now, created + 10);
  builder.embedded_grants = {{KEY_ROLE_ASSERTION, added.public_key}};
  builder.signers = {added.public_key};
  vumo_identity_operation grant{*builder.finish()};
  // The account does not sign later operations with the document key, so the test adds the root's
  // signature by hand. The added key's signature is left to execute, which finds that pair in the
  // keychain.
  ASSERT_TRUE(grant.operation.sign(identity.root));
  Completed executed;
  vumo_completion_status_cb completion = Completed::status_only;
  vumo_account_identity_execute_async(owner, &grant, &completion, &executed);
  ASSERT_TRUE(executed.wait_once());
  EXPECT_EQ(executed.status, STATUS_OK);
  EXPECT_NE(executed.thread, std::this_thread::get_id());
  vumo_identity_document* refreshed = nullptr;
  ASSERT_EQ(vumo_account_identity_resolve(reader, &address, &refreshed), STATUS_OK);
  std::unique_ptr<vumo_identity_document> refreshed_owned(refreshed);
  EXPECT_TRUE(refreshed->document.has_roles_at(added.public_key, KEY_ROLE_ASSERTION, created + 11));
  // The first operation and the grant: two rows, so fetching the document again did not store the
  // first one twice.
  EXPECT_EQ(count(reader, "SELECT count(*) FROM identity_operations;"), 2);

  EXPECT_EQ(vumo_account_destroy(reader), STATUS_OK);
  EXPECT_EQ(vumo_account_destroy(owner), STATUS_OK);
  // Counted again after both accounts are destroyed, to show that shutting down did not complete
  // either request a second time.
  EXPECT_EQ(executed.calls, 1);
  EXPECT_EQ(fetched.calls, 1);
}

TEST_F(AccountIdentity, ExecuteWithASignerTheKeychainLacksAnswers103BeforeAnythingIsSent) {
  Seen seen;
  vumo_account* owner = connected("owner", seen);
  // The first two pairs are in the keychain. The third is generated locally and never imported, so
  // signing gets through two signers and stops at the third.
  Identity identity{imported(owner, 1), imported(owner, 2), SigningKeyPair::generate()};
  const std::int64_t created = core::account::operation::network_now_seconds() - 100;

  auto genesis = identity.genesis(created);
  EXPECT_EQ(vumo_account_identity_execute(owner, &genesis), STATUS_KEY_PAIR_NOT_FOUND);
  // The signatures made before the missing key stay on the operation; the store is rolled back.
  ASSERT_EQ(genesis.operation.signatures.size(), 2u);
  EXPECT_EQ(count(owner, "SELECT count(*) FROM identities;"), 0);
  EXPECT_EQ(count(owner, "SELECT count(*) FROM keypair_associations;"), 0);

  Completed completed;
  vumo_completion_status_cb completion = Completed::status_only;
  vumo_account_identity_execute_async(owner, &genesis, &completion, &completed);
  // No wait is needed here: the missing key is found before any network work, so the callback runs
  // on this thread before the call returns.
  EXPECT_EQ(completed.calls, 1);
  EXPECT_EQ(completed.status, STATUS_KEY_PAIR_NOT_FOUND);
  EXPECT_EQ(completed.thread, std::this_thread::get_id());

  // Nothing reached the network: an account that asks for the identity finds none.
  vumo_signing_public_key address{identity.root.public_key};
  // A marker address that is never dereferenced. Finding it unchanged shows that a failing call
  // leaves the caller's output alone.
  auto* untouched = reinterpret_cast<vumo_identity_document*>(0x1);
  // The owner's store was rolled back, so it cannot answer from there and has to ask the network.
  EXPECT_EQ(vumo_account_identity_resolve(owner, &address, &untouched), STATUS_RPC_NOT_FOUND);
  EXPECT_EQ(untouched, reinterpret_cast<vumo_identity_document*>(0x1));
  EXPECT_EQ(vumo_account_destroy(owner), STATUS_OK);
}

TEST_F(AccountIdentity, ResolveGivesUpAfterFiveSecondsAndWhatItFetchesLandsLater) {
  Seen owner_seen, reader_seen;
  vumo_account* owner = connected("owner", owner_seen);
  vumo_account* reader = connected("reader", reader_seen);
  const Identity identity{imported(owner, 1), imported(owner, 2), imported(owner, 3)};
  auto genesis = identity.genesis(core::account::operation::network_now_seconds() - 100);
  ASSERT_EQ(vumo_account_identity_execute(owner, &genesis), STATUS_OK);

  // The network holds its answer past the deadline, then gives it.
  ASSERT_EQ(::kill(devnet_, SIGSTOP), 0);
  int stopped = 0;  // the signal lands asynchronously: wait until the process is held
  // WUNTRACED makes waitpid return for a stopped child and not just for one that has ended.
  // Without this wait the resolve could still get its answer before the stop took effect.
  ASSERT_EQ(::waitpid(devnet_, &stopped, WUNTRACED), devnet_);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  vumo_signing_public_key address{identity.root.public_key};
  auto* untouched = reinterpret_cast<vumo_identity_document*>(0x1);
  const auto started = std::chrono::steady_clock::now();
  const vumo_status status = vumo_account_identity_resolve(reader, &address, &untouched);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The process is resumed before the results are checked, and the elapsed time is already taken,
  // so the resumption does not count towards it.
  ASSERT_EQ(::kill(devnet_, SIGCONT), 0);
  EXPECT_EQ(status, STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT);
  EXPECT_EQ(untouched, reinterpret_cast<vumo_identity_document*>(0x1));
  // The lower bound is the deadline itself and is not scaled. Just the slack in the upper bound
  // grows on slow machines.
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 5s + vumo::test::scaled(5s));

  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(20s);
  // Nothing signals the late arrival to the test, so it polls the store until the fetched
  // operation appears. The time limit keeps a lost answer from hanging the test.
  while (count(reader, "SELECT count(*) FROM identity_operations;") != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(count(reader, "SELECT count(*) FROM identity_operations;"), 1);
  EXPECT_EQ(vumo_account_destroy(reader), STATUS_OK);
  EXPECT_EQ(vumo_account_destroy(owner), STATUS_OK);
}

}  // namespace
}  // namespace vumo::interface::testing
