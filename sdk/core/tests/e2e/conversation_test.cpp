// Two accounts on two real stores: key package, group creation, join and messages both ways,
// with the stores closed and reopened between the steps; and, step by step, that a failed
// step rolled back leaves every mls_* row exactly as it was.

#include <gtest/gtest.h>

#include "e2e_test_support.hpp"
#include "storage/identity_queries.hpp"

namespace e2e_test {
namespace {

using namespace crypto::e2e;

// Runs `body` in one transaction on a freshly opened store, then closes the store.
template <class Body>
auto with_store(const std::string& path, Body body) {
  Connection connection = open_store(path);
  auto outcome = Transaction::run(connection, body);
  Connection::close(std::move(connection));
  return outcome;
}

TEST(Conversation, TwoStoresConnectAndTalkBothWaysAcrossReopenedStores) {
  TempDir dir;
  const auto alice_path = dir.file("alice.db");
  const auto bob_path = dir.file("bob.db");
  const auto alice_key = keypair::SigningKeyPair::generate();
  const auto bob_key = keypair::SigningKeyPair::generate();
  const Bytes group_address = keypair::SigningKeyPair::generate().public_key;

  // Bob stores his inbox key pair and makes a key package for it.
  auto key_package = with_store(bob_path, [&](Connection& c) -> Result<KeyPackageCreated> {
    if (auto stored = storage::query::keypair_signing_create(c, bob_key, 0, 1); !stored) return fail(stored.error());
    return mls_key_package_create(c, bob_key);
  });
  ASSERT_TRUE(key_package) << key_package.error();

  // Alice creates the group with it.
  auto created = with_store(alice_path, [&](Connection& c) -> Result<GroupCreated> {
    if (auto stored = storage::query::keypair_signing_create(c, alice_key, 0, 1); !stored) return fail(stored.error());
    return mls_group_create_with_members(c, group_address, alice_key, key_package->key_package);
  });
  ASSERT_TRUE(created) << created.error();

  // Bob joins, with the key pair loaded back from his store as the runtime would.
  auto joined = with_store(bob_path, [&](Connection& c) -> Result<GroupJoined> {
    auto stored = storage::query::keypair_signing_by_address(c, bob_key.public_key);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(SdkErrorKind::KeyPairNotFound);
    return mls_group_create_from_welcome(c, created->welcome);
  });
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->group_address, group_address);
  EXPECT_EQ(joined->member_addresses, (std::vector<Bytes>{alice_key.public_key, bob_key.public_key}));

  auto send = [&](const std::string& path, const keypair::SigningKeyPair& sender, const std::string& text) {
    return with_store(path, [&](Connection& c) { return mls_group_encrypt(c, group_address, sender, bytes_of(text)); });
  };
  auto receive = [&](const std::string& path, const Bytes& message) {
    return with_store(path, [&](Connection& c) { return mls_group_decrypt(c, group_address, message); });
  };

  for (int round = 0; round < 2; ++round) {
    auto to_bob = send(alice_path, alice_key, "hello bob " + std::to_string(round));
    ASSERT_TRUE(to_bob) << to_bob.error();
    auto at_bob = receive(bob_path, *to_bob);
    ASSERT_TRUE(at_bob) << at_bob.error();
    EXPECT_EQ(at_bob->plaintext, bytes_of("hello bob " + std::to_string(round)));
    EXPECT_EQ(at_bob->sender_address, alice_key.public_key);
    EXPECT_EQ(at_bob->sender_leaf, 0u);

    auto to_alice = send(bob_path, bob_key, "hello alice " + std::to_string(round));
    ASSERT_TRUE(to_alice) << to_alice.error();
    auto at_alice = receive(alice_path, *to_alice);
    ASSERT_TRUE(at_alice) << at_alice.error();
    EXPECT_EQ(at_alice->plaintext, bytes_of("hello alice " + std::to_string(round)));
    EXPECT_EQ(at_alice->sender_address, bob_key.public_key);
    EXPECT_EQ(at_alice->sender_leaf, 1u);

    // The receiving ratchet was saved with the commit: the same message again is a replay.
    if (round == 0) {
      EXPECT_FALSE(receive(bob_path, *to_bob));
    }
  }
}

// A failed step, rolled back by its caller, leaves no trace in any mls_* table; and the
// state that was there still works afterwards.
class FailedStepLeavesNoRow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    alice_ = new Connection(open_store(dir_->file("alice.db")));
    bob_ = new Connection(open_store(dir_->file("bob.db")));
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    delete dir_;
  }

  // Runs `body` in a transaction that is made to fail after it, whatever the body did, and
  // checks that no mls_* row changed.
  template <class Body>
  void expect_rolled_back(Connection& connection, const char* step, Body body, bool body_should_succeed) {
    SCOPED_TRACE(step);
    const auto before = mls_rows(connection);
    bool body_succeeded = false;
    auto outcome = Transaction::run(connection, [&](Connection& c) -> Result<void> {
      auto result = body(c);
      body_succeeded = result.has_value();
      // A later step of the caller (storing the outgoing event, say) fails.
      return fail(SdkErrorKind::StorageConstraint);
    });
    EXPECT_FALSE(outcome);
    EXPECT_EQ(body_succeeded, body_should_succeed);
    EXPECT_EQ(mls_rows(connection), before);
  }

  template <class Body>
  auto committed(Connection& connection, Body body) {
    auto outcome = Transaction::run(connection, body);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome;
  }

  static inline TempDir* dir_ = nullptr;
  static inline Connection* alice_ = nullptr;
  static inline Connection* bob_ = nullptr;
  const keypair::SigningKeyPair alice_key_ = keypair::SigningKeyPair::generate();
  const keypair::SigningKeyPair bob_key_ = keypair::SigningKeyPair::generate();
};

TEST_F(FailedStepLeavesNoRow, AtEveryStep) {
  Connection& alice = *alice_;
  Connection& bob = *bob_;
  ASSERT_EQ(mls_row_count(bob), 0u);

  expect_rolled_back(bob, "key package, then the body fails",
                     [&](Connection& c) { return mls_key_package_create(c, bob_key_); }, true);
  EXPECT_EQ(mls_row_count(bob), 0u);
  auto key_package = committed(bob, [&](Connection& c) { return mls_key_package_create(c, bob_key_); });
  ASSERT_TRUE(key_package);

  const Bytes group_address = keypair::SigningKeyPair::generate().public_key;
  auto create = [&](const Bytes& member) {
    return [&, member](Connection& c) { return mls_group_create_with_members(c, group_address, alice_key_, member); };
  };
  expect_rolled_back(alice, "group creation with a broken key package",
                     create(Bytes(key_package->key_package.begin(), key_package->key_package.end() - 1)), false);
  expect_rolled_back(alice, "group creation, then the body fails", create(key_package->key_package), true);
  EXPECT_EQ(mls_row_count(alice), 0u);
  auto created = committed(alice, create(key_package->key_package));
  ASSERT_TRUE(created);
  expect_rolled_back(alice, "group creation at an address already stored", create(key_package->key_package), false);

  auto join = [](const Bytes& welcome) {
    return [welcome](Connection& c) { return mls_group_create_from_welcome(c, welcome); };
  };
  Bytes bad_welcome = created->welcome;
  bad_welcome[bad_welcome.size() / 2] ^= 0x01;
  expect_rolled_back(bob, "join from a tampered welcome", join(bad_welcome), false);
  expect_rolled_back(bob, "join, then the body fails", join(created->welcome), true);
  ASSERT_TRUE(committed(bob, join(created->welcome)));

  // A second welcome for the same group id, made for a new key package of Bob's.
  auto second_key_package = committed(bob, [&](Connection& c) { return mls_key_package_create(c, bob_key_); });
  ASSERT_TRUE(second_key_package);
  auto other_creator = open_store(dir_->file("carol.db"));
  auto duplicate = committed(other_creator, [&](Connection& c) {
    return mls_group_create_with_members(c, group_address, keypair::SigningKeyPair::generate(),
                                         second_key_package->key_package);
  });
  ASSERT_TRUE(duplicate);
  expect_rolled_back(bob, "join from a welcome naming a group already stored", join(duplicate->welcome), false);

  auto encrypt = [&](Connection& c) { return mls_group_encrypt(c, group_address, alice_key_, bytes_of("hi")); };
  expect_rolled_back(alice, "encryption, then the body fails", encrypt, true);
  auto message = committed(alice, encrypt);
  ASSERT_TRUE(message);

  auto decrypt = [&](const Bytes& bytes) {
    return [&, bytes](Connection& c) { return mls_group_decrypt(c, group_address, bytes); };
  };
  Bytes tampered = *message;
  tampered.back() ^= 0x01;
  expect_rolled_back(bob, "decryption of a tampered message", decrypt(tampered), false);
  expect_rolled_back(bob, "decryption, then the body fails", decrypt(*message), true);

  // Everything rolled back was only rolled back: the real steps still go through.
  auto received = committed(bob, decrypt(*message));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->plaintext, bytes_of("hi"));
}

}  // namespace
}  // namespace e2e_test
