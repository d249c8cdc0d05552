/*
 * Runs identity operations through real accounts against the devnet fixture and checks what
 * resolve and execute return, store and send. A test usually stores keys, publishes a creating
 * operation with execute, reads the chain back with resolve and builds the next operation on it.
 * Several accounts, each with its own database, stand for parties that know different parts of the
 * same chain. The difference in the rpc call counter shows whether an answer came from the store
 * or the network, and direct SQL counts show what was committed or rolled back.
 */
#include <gtest/gtest.h>

#include "devnet_fixture.hpp"
#include "identity_support.hpp"
#include "time/ntp.hpp"

namespace vumo::core::account::testing {
namespace {

using namespace std::chrono_literals;

class IdentityOperations : public DevnetFixture {
 protected:
  void SetUp() override {
    // The base fixture is set up first, and torn down last, so the devnet is there for the whole
    // of each test.
    DevnetFixture::SetUp();
    // Operations are dated from 10000 seconds ago, so offsets such as +20 are still in the past
    // when they are executed.
    base_ = operation::network_now_seconds() - 10000;
  }
  void TearDown() override {
    // The frozen clock is global to the process. Releasing it here also covers a test that stopped
    // at a failed assertion, so the next test does not inherit a fixed time.
    time::ntp::testing::freeze(std::nullopt);
    DevnetFixture::TearDown();
  }

  storage::Connection& store(Account& account) { return **account.storage()->require(); }

  std::int64_t integer(Account& account, const std::string& sql) { return count(store(account), sql); }

  // Gives -1 both when the read fails and when there is no sync time, so a comparison with a real
  // time fails in either case.
  std::int64_t synced_at(Account& account, const Bytes& address) {
    auto read = storage::Transaction::run(store(account), [&](storage::Connection& c) {
      return storage::query::identity_synced_at(c, address);
    });
    EXPECT_TRUE(read.has_value());
    return read.value_or(std::nullopt).value_or(-1);
  }

  // Moves the recorded sync time, which lets a test age the cache without waiting. A failed ASSERT
  // returns only from this helper, not from the calling test.
  void set_synced_at(Account& account, const Bytes& address, std::int64_t seconds) {
    ASSERT_TRUE(storage::Transaction::run(store(account), [&](storage::Connection& c) {
      return storage::query::identity_synced_at_update(c, address, seconds);
    }));
  }

  // Publishes the identity's creating operation through `account`, which holds its keys.
  void create(Account& account, const NetIdentity& identity) {
    // The keys go in first, since execute fails with KeyPairNotFound when a signing key is not
    // held.
    ASSERT_TRUE(store_keys(account, identity.keys()));
    auto genesis = identity.genesis(base_);
    ASSERT_TRUE(genesis) << genesis.error().name();
    auto executed = execute(account, *genesis);
    ASSERT_TRUE(executed) << executed.error().name();
  }

  std::int64_t base_ = 0;
};

// The owner publishes three operations: creation, a grant at +10 and a revocation at +20. A second
// account that has stored none of them must then arrive at the same document.
TEST_F(IdentityOperations, GrantsAndRevocationsExecutedByOneAccountResolveInAnother) {
  Seen owner_seen, reader_seen;
  Account owner, reader;
  configure_connected(owner, "owner.db", owner_seen);
  configure_connected(reader, "reader.db", reader_seen);
  NetIdentity identity;
  create(owner, identity);
  const auto& address = identity.address();
  // The creating operation is signed by the document key first, which is marked as such
  // until the grant gives it its roles.
  EXPECT_EQ(integer(owner, "SELECT COUNT(*) FROM identity_operations;"), 1);
  EXPECT_EQ(integer(owner, "SELECT COUNT(*) FROM keypair_associations;"), 3);

  const auto added = SigningKeyPair::generate();
  // The added key signs its own grant, so the owner has to hold it before executing.
  ASSERT_TRUE(store_keys(owner, {&added}));
  auto stored = resolve(owner, address);
  ASSERT_TRUE(stored);
  auto grant = identity.next(*stored, base_ + 10, [&](hashgraph::OperationBuilder& b) {
    b.embedded_grants.push_back({hashgraph::kRoleAssertion, added.public_key});
    b.signers.push_back(added.public_key);
  });
  ASSERT_TRUE(grant);
  auto granted = execute(owner, *grant);
  ASSERT_TRUE(granted) << granted.error().name();
  EXPECT_EQ(integer(owner, "SELECT roles FROM keypairs WHERE keypair = keypair AND address = (SELECT id FROM addresses "
                           "WHERE address = x'" + encoding::hex_encode(added.public_key) + "');"),
            static_cast<std::int64_t>(hashgraph::kRoleAssertion));

  // The list is resolved again because the revocation must follow the grant that was just
  // published; building on the earlier list would repeat its sequence.
  stored = resolve(owner, address);
  ASSERT_TRUE(stored);
  auto revoke = identity.next(*stored, base_ + 20, [&](hashgraph::OperationBuilder& b) {
    b.revocations.push_back({identity.authentication.public_key, base_ + 20});
  });
  ASSERT_TRUE(revoke);
  ASSERT_TRUE(execute(owner, *revoke));

  // Only differences in the counter are compared, so calls made by earlier steps do not matter.
  const auto before = rpc_->identity_resolve_calls();
  auto seen_by_owner = resolve(owner, address);
  ASSERT_TRUE(seen_by_owner);
  EXPECT_EQ(rpc_->identity_resolve_calls(), before) << "the owner's own row is freshly synced";

  auto seen_by_reader = resolve(reader, address);
  ASSERT_TRUE(seen_by_reader) << seen_by_reader.error().name();
  // One call is enough for the reader to obtain all three operations.
  EXPECT_EQ(rpc_->identity_resolve_calls(), before + 1);
  EXPECT_EQ(*seen_by_reader, *seen_by_owner);
  ASSERT_EQ(seen_by_reader->size(), 3u);
  auto document = hashgraph::Hashgraph::from_operations(*seen_by_reader);
  ASSERT_TRUE(document);
  // Roles are checked at a moment in time. The grant dates from +10, so the key has its role at
  // +15.
  EXPECT_TRUE(document->has_roles_at(added.public_key, hashgraph::kRoleAssertion, base_ + 15));
  // The revocation takes effect in its own second: at +19 the role is still held, and at +20 it is
  // gone.
  EXPECT_TRUE(document->has_roles_at(identity.authentication.public_key, hashgraph::kRoleAuthentication, base_ + 19));
  EXPECT_FALSE(document->has_roles_at(identity.authentication.public_key, hashgraph::kRoleAuthentication, base_ + 20));
  EXPECT_EQ(integer(reader, "SELECT COUNT(*) FROM identity_operations;"), 3);

  // The reader has no row for the identity: every resolve asks again, only for what it lacks.
  ASSERT_TRUE(resolve(reader, address));
  EXPECT_EQ(rpc_->identity_resolve_calls(), before + 2);
  EXPECT_EQ(integer(reader, "SELECT COUNT(*) FROM identity_operations;"), 3);
  // Resolving stores the operations but creates no identity row, which is why the reader cannot
  // answer from its store even with all three present.
  EXPECT_EQ(integer(reader, "SELECT COUNT(*) FROM identities;"), 0);
}

TEST_F(IdentityOperations, CacheAnswersUntilThreeHundredSecondsAfterTheSync) {
  Seen seen;
  Account owner;
  configure_connected(owner, "owner.db", seen);
  NetIdentity identity;
  create(owner, identity);
  const auto& address = identity.address();

  // Half a second into a whole second, so that rounding cannot move the boundary.
  const auto frozen = std::chrono::floor<std::chrono::seconds>(time::ntp::network_now()) + 500ms;
  const std::int64_t now = time::ntp::unix_seconds(frozen);
  // The clock is stopped only after the identity has been created, and from here the age of the
  // cache depends solely on the sync time the test sets.
  time::ntp::testing::freeze(frozen);

  const std::size_t lines = log_recorder().size();
  // An age of 299 seconds is the last that is answered from the store, so the call counter must
  // not move.
  set_synced_at(owner, address, now - 299);
  const auto before = rpc_->identity_resolve_calls();
  auto hit = resolve(owner, address);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->size(), 1u);
  EXPECT_EQ(rpc_->identity_resolve_calls(), before);

  // At exactly 300 seconds the cache counts as stale and one call is made. The result equals the
  // cached one because nothing was published in between.
  set_synced_at(owner, address, now - 300);
  auto miss = resolve(owner, address);
  ASSERT_TRUE(miss) << miss.error().name();
  EXPECT_EQ(*miss, *hit);
  EXPECT_EQ(rpc_->identity_resolve_calls(), before + 1);
  EXPECT_EQ(synced_at(owner, address), now) << "a refresh stamps its own resolve time";

  const std::string hex = encoding::hex_encode(address);
  const auto written = log_recorder().since(lines);
  // Looks for a complete line, so the wording, the counts and the times in the log all have to
  // match.
  auto has = [&](const std::string& line) { return std::find(written.begin(), written.end(), line) != written.end(); };
  EXPECT_TRUE(has("identity_resolve: " + hex + " using cached operations (1) synced_at: " + std::to_string(now - 299)));
  EXPECT_TRUE(has("identity_resolve: " + hex + " refreshing cached operations (1) synced_at: Some(" +
                  std::to_string(now - 300) + ")"));
  // The count is of operations that were new to the account. The only one was already stored, so
  // the refresh reports 0.
  EXPECT_TRUE(has("identity_resolve: " + hex + " operations (0) synced"));
}

// Covers execute on accounts whose store is behind the network: one publishes the next operation,
// the other tries to repeat an old one.
TEST_F(IdentityOperations, ExecuteFetchesWhatItLacksAndAFailureLeavesNoFreshCache) {
  Seen owner_seen, other_seen;
  Account owner, other;
  configure_connected(owner, "owner.db", owner_seen);
  configure_connected(other, "other.db", other_seen);
  NetIdentity identity;
  create(owner, identity);
  const auto& address = identity.address();
  auto stored = resolve(owner, address);
  ASSERT_TRUE(stored);
  const auto added = SigningKeyPair::generate();
  auto grant = identity.next(*stored, base_ + 10, [&](hashgraph::OperationBuilder& b) {
    b.embedded_grants.push_back({hashgraph::kRoleAssertion, added.public_key});
    b.signers.push_back(added.public_key);
  });
  ASSERT_TRUE(store_keys(owner, {&added}));
  auto granted = execute(owner, *grant);
  ASSERT_TRUE(granted) << granted.error().name();
  // The third operation is built from the owner's view of the chain, which now holds two
  // operations.
  stored = resolve(owner, address);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);

  // Another account, holding only the key it grants, publishes the third operation without
  // having seen the first two: they are fetched, checked, and stored with it in one go.
  const auto another = SigningKeyPair::generate();
  // The other account holds neither the identity's own keys nor the key added earlier, which
  // limits the associations it can record.
  ASSERT_TRUE(store_keys(other, {&another}));
  auto third_grant = identity.next(*stored, base_ + 20, [&](hashgraph::OperationBuilder& b) {
    b.embedded_grants.push_back({hashgraph::kRoleAuthentication, another.public_key});
    b.signers.push_back(another.public_key);
  });
  ASSERT_TRUE(third_grant);
  const auto before = rpc_->identity_resolve_calls();
  auto executed = execute(other, *third_grant);
  ASSERT_TRUE(executed) << executed.error().name();
  // The two earlier operations arrive in a single call made by execute itself; the test never
  // resolves through this account.
  EXPECT_EQ(rpc_->identity_resolve_calls(), before + 1);
  EXPECT_EQ(integer(other, "SELECT COUNT(*) FROM identity_operations;"), 3);
  // Sequences start at 0, so three operations end at 2.
  EXPECT_EQ(integer(other, "SELECT MAX(sequence) FROM identity_operations;"), 2);
  // The association read back carries sequence 2, that of the operation that granted this
  // account's key.
  EXPECT_EQ(integer(other, "SELECT sequence FROM keypair_associations;"), 2);
  // Unlike a plain resolve, execute leaves an identity row with a sync time.
  EXPECT_GT(synced_at(other, address), 0);

  // A stale operation (sequence 1 again) is refused before anything is sent; a third account
  // that had nothing stored got a fresh-looking row from the entry, and the failure must not
  // leave it answering the empty list from its store.
  Seen third_seen;
  Account third;
  configure_connected(third, "third.db", third_seen);
  // The keys are stored beforehand so that the refusal comes from the sequence and not from a
  // missing key.
  ASSERT_TRUE(store_keys(third, {&identity.root, &added}));
  auto refused = execute(third, *grant);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkErrorKind::HashgraphOperationSequenceOutOfOrder) << refused.error().name();
  // Nothing fetched during the failed call is kept, so the account is back to having no
  // operations.
  EXPECT_EQ(integer(third, "SELECT COUNT(*) FROM identity_operations;"), 0);
  auto resolved = resolve(third, address);
  ASSERT_TRUE(resolved) << resolved.error().name();
  // The three are the creation, the first grant and the grant published by the other account.
  // Getting them all shows that the resolve went to the network instead of trusting an empty
  // cache.
  EXPECT_EQ(resolved->size(), 3u);
}

// One operation mixes four kinds of keys, and the test then checks for each what execute wrote
// about it in the owner's store.
TEST_F(IdentityOperations, EntryRecordsTheRolesAndAssociationsOfGrantedKeys) {
  Seen seen;
  Account owner;
  configure_connected(owner, "owner.db", seen);
  NetIdentity identity, neighbour;
  create(owner, identity);
  // The neighbour is created in the same account so that its assertion key is both held and
  // already associated with another identity.
  create(owner, neighbour);
  const auto exchange = keypair::ExchangeKeyPair::generate();
  ASSERT_TRUE(storage::Transaction::run(store(owner), [&](storage::Connection& c) {
    return storage::query::keypair_exchange_create(c, exchange, 0, 1);
  }));
  const auto stranger = SigningKeyPair::generate();
  auto stored = resolve(owner, identity.address());
  ASSERT_TRUE(stored);
  // An exchange key the account holds, a key already associated with the neighbour, a key
  // the account does not hold, and a modification of a key it does not hold either. What the
  // network makes of it does not matter here: the entry's rows are committed before.
  auto mixed = identity.next(*stored, base_ + 10, [&](hashgraph::OperationBuilder& b) {
    // The role value 32 is given to the exchange key, and the same number is expected in its
    // stored roles below.
    b.embedded_grants.push_back({32, exchange.public_key});
    b.embedded_grants.push_back({hashgraph::kRoleAuthentication, neighbour.assertion.public_key});
    b.embedded_grants.push_back({hashgraph::kRoleAssertion, stranger.public_key});
    b.modifications.push_back({hashgraph::kRoleAssertion, SigningKeyPair::generate().public_key});
  });
  ASSERT_TRUE(mixed);
  // Only log lines written after this point are searched, so output from creating the two
  // identities cannot satisfy the check.
  const std::size_t lines = log_recorder().size();
  (void)execute(owner, *mixed);

  auto roles_of = [&](const Bytes& key) {
    return integer(owner, "SELECT roles FROM keypairs WHERE address = (SELECT id FROM addresses WHERE address = x'" +
                              encoding::hex_encode(key) + "');");
  };
  auto associations_of = [&](const Bytes& key) {
    return integer(owner, "SELECT COUNT(*) FROM keypair_associations WHERE keypair_address = (SELECT id FROM addresses "
                          "WHERE address = x'" + encoding::hex_encode(key) + "');");
  };
  EXPECT_EQ(roles_of(exchange.public_key), 32);
  EXPECT_EQ(associations_of(exchange.public_key), 1);
  // The operation follows the creating one, so it has sequence 1, and the new association records
  // that number.
  EXPECT_EQ(integer(owner, "SELECT sequence FROM keypair_associations WHERE keypair_address = (SELECT id FROM addresses "
                           "WHERE address = x'" + encoding::hex_encode(exchange.public_key) + "');"),
            1);
  // The stored roles do change to those of this grant, even though the association stays with the
  // neighbour.
  EXPECT_EQ(roles_of(neighbour.assertion.public_key), static_cast<std::int64_t>(hashgraph::kRoleAuthentication));
  EXPECT_EQ(associations_of(neighbour.assertion.public_key), 1) << "it stays the neighbour's only";
  const auto written = log_recorder().since(lines);
  // For a key the account does not hold, the visible outcome is this log line, naming the key and
  // the identity it was not associated with.
  EXPECT_NE(std::find(written.begin(), written.end(),
                      "skipping associating key " + encoding::hex_encode(stranger.public_key) + " with " +
                          encoding::hex_encode(identity.address())),
            written.end());
}

// Three refusals are checked: a missing key, an identity the network does not know, and an account
// that was never configured.
TEST_F(IdentityOperations, RefusalsBeforeAnythingIsSent) {
  Seen seen;
  Account owner;
  configure_connected(owner, "owner.db", seen);
  NetIdentity identity;
  // The assertion key is not held: the call fails and nothing of it stays.
  ASSERT_TRUE(store_keys(owner, {&identity.root, &identity.authentication}));
  auto genesis = identity.genesis(base_);
  ASSERT_TRUE(genesis);
  auto missing = execute(owner, *genesis);
  ASSERT_FALSE(missing);
  // Execute needs every signing key of the creating operation, and the assertion key was left out
  // on purpose.
  EXPECT_EQ(missing.error(), SdkErrorKind::KeyPairNotFound);
  // Neither the identity row nor associations for the two keys that are held remain, so the failed
  // call is undone as a whole.
  EXPECT_EQ(integer(owner, "SELECT COUNT(*) FROM identities;"), 0);
  EXPECT_EQ(integer(owner, "SELECT COUNT(*) FROM keypair_associations;"), 0);

  // Unknown to the network: the resolve reports the service's answer and stores nothing.
  auto unknown = resolve(owner, identity.address());
  // The identity is unknown because its creating operation was refused above and never reached the
  // network.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(integer(owner, "SELECT COUNT(*) FROM identity_operations;"), 0);

  Account unconfigured;
  auto resolved = resolve(unconfigured, identity.address());
  EXPECT_EQ(resolved.error(), SdkErrorKind::AccountNotConfigured);
  // The operation is the one built earlier; without configuration the call stops before its
  // contents matter.
  EXPECT_EQ(execute(unconfigured, *genesis).error(), SdkErrorKind::AccountNotConfigured);
}

}  // namespace
}  // namespace vumo::core::account::testing
