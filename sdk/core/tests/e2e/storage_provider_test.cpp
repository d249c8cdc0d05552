// The MLS state store on a real store: key encodings as bound, group rows, upserts, reads of
// nothing, values of the wrong type, and whole groups saved and loaded.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "e2e_test_support.hpp"
#include "mls/group.hpp"

namespace e2e_test {
namespace {

using namespace storage::transaction;
using crypto::e2e::default_join_config;

// Gives lowercase digits, while SQLite's hex() gives uppercase, so queries compared with this
// helper wrap the column in lower().
std::string hex(const Bytes& bytes) { return encoding::hex_encode(bytes); }

// All tests share one account and one store file, and each runs between begin() and rollback().
// The tests depend on that rollback: they count whole tables and select without a WHERE clause, so
// rows left by an earlier test would break them.
class MlsStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    account_ = new Account();
    account_->connection.emplace(open_store(dir_->file("store.db")));
  }
  // The account holds the connection to a file inside dir_, so it is deleted before the directory
  // object.
  static void TearDownTestSuite() {
    delete account_;
    delete dir_;
  }
  void SetUp() override { account_->begin(); }
  void TearDown() override { account_->rollback(); }

  Connection& store() { return account_->store(); }
  std::string text(const std::string& sql) { return storage_test::query_text(store(), sql); }
  std::int64_t integer(const std::string& sql) { return storage_test::query_integer(store(), sql); }
  // ASSERT_TRUE only leaves this helper, and works here because the helper returns void. A
  // statement that fails marks the test as failed, but the calling test carries on.
  void execute(const std::string& sql) { ASSERT_TRUE(storage::statement::execute(store(), sql)) << sql; }

  // A real one-member group of the engine, as creation saves it.
  StoredGroup engine_group(const Bytes& group_id) {
    auto signer = mls::suite::generate_signature_key_pair();
    mls::Credential credential;
    credential.identity = Bytes(33, 0);
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // The lifetime runs from ten seconds before the current time to ten seconds after it, so the
    // group is created well inside its window.
    auto group = mls::Group::create(group_id, credential, signer, mls::default_capabilities(), {now - 10, now + 10},
                                    default_join_config().group_config());
    // A fatal ASSERT cannot be used in a function that returns a value, so this is an EXPECT.
    EXPECT_TRUE(group);
    StoredGroup stored;
    stored.state = group->state();
    // The private keys are emptied before the group is handed out. The whole-group test saves this
    // state, expects no rows in the key pair tables and compares the encoded state with what it
    // loads.
    stored.state.private_keys = {};
    stored.join_config = default_join_config();
    return stored;
  }

  // GoogleTest builds a new fixture object for each test, so each test gets a fresh id. It is 33
  // bytes long, which the encoding test relies on.
  const Bytes group_id_ = keypair::SigningKeyPair::generate().public_key;

 private:
  static inline TempDir* dir_ = nullptr;
  static inline Account* account_ = nullptr;
};

TEST_F(MlsStore, KeysAreBoundInTheStoreEncodings) {
  // Each byte carries seven bits, lowest group first, with the high bit set while more follow. 300
  // is 2 * 128 + 44, so it gives 44 with the high bit set (ac) and then 02. UINT64_MAX needs ten
  // bytes: nine hold 63 bits and the last holds the one that remains.
  const std::vector<std::pair<std::uint64_t, std::string>> varints = {
      {0, "00"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {UINT64_MAX, "ffffffffffffffffff01"}};
  for (const auto& [value, expected] : varints) EXPECT_EQ(hex(mls_key_encode_varint(value)), expected) << value;

  MlsStorageProvider provider(store());
  ASSERT_TRUE(provider.group_create(group_id_));
  // Byte keys are stored with their length in front: 0x21 is 33, so the whole key takes 34 bytes.
  EXPECT_EQ(text("SELECT lower(hex(address)) FROM mls_groups"), "21" + hex(group_id_));
  EXPECT_EQ(mls_key_encode_bytes(group_id_).size(), 34u);

  ASSERT_TRUE(provider.write_own_leaf_index(group_id_, 300));
  EXPECT_EQ(text("SELECT hex(own_leaf_index) FROM mls_own_leaf_node_indexes"), "AC02");
  EXPECT_EQ(provider.read_own_leaf_index(group_id_).value(), std::optional<std::uint32_t>(300));

  // An empty list of pairs still writes a row, which is what lets the epoch column be inspected
  // here.
  ASSERT_TRUE(provider.write_epoch_key_pairs(group_id_, 0, 7, {}));
  ASSERT_TRUE(provider.write_epoch_key_pairs(group_id_, 128, 7, {}));
  // The inner query orders by id, so the epochs are joined in the order they were written: 0 as
  // 00, then 128 as 8001.
  EXPECT_EQ(text("SELECT group_concat(hex(epoch), ',') FROM (SELECT epoch FROM mls_epoch_key_pairs ORDER BY id)"),
            "00,8001");
  // Unlike the epoch, the leaf index is a plain SQL integer. DISTINCT folds the two rows into one
  // value, which also shows that they agree.
  EXPECT_EQ(text("SELECT DISTINCT typeof(leaf_index) || leaf_index FROM mls_epoch_key_pairs"), "integer7");
  EXPECT_EQ(text("SELECT DISTINCT version FROM mls_epoch_key_pairs"), "1");

  const Bytes reference(32, 0xAB);
  ASSERT_TRUE(provider.write_key_package(reference, mls::KeyPackageBundle{}));
  EXPECT_EQ(text("SELECT lower(hex(hash_ref)) FROM mls_key_packages"), "20" + hex(reference));
}

// Absence is a successful read with no value, or an empty list, and never an error. Deleting what
// is not there succeeds too.
TEST_F(MlsStore, NothingStoredReadsAbsentAndDeletesChangeNothing) {
  MlsStorageProvider provider(store());
  // It has the length of a real group id but was never given a group row.
  const Bytes never = Bytes(33, 0x5A);
  EXPECT_EQ(provider.read_tree(never).value(), std::nullopt);
  EXPECT_EQ(provider.read_join_config(never).value(), std::nullopt);
  EXPECT_EQ(provider.read_interim_transcript_hash(never).value(), std::nullopt);
  EXPECT_EQ(provider.read_group_context(never).value(), std::nullopt);
  EXPECT_EQ(provider.read_confirmation_tag(never).value(), std::nullopt);
  EXPECT_EQ(provider.read_group_state(never).value(), std::nullopt);
  EXPECT_FALSE(provider.read_message_secrets(never).value().has_value());
  EXPECT_EQ(provider.read_resumption_psk_store(never).value(), std::nullopt);
  EXPECT_EQ(provider.read_own_leaf_index(never).value(), std::nullopt);
  EXPECT_FALSE(provider.read_epoch_secrets(never).value().has_value());
  EXPECT_TRUE(provider.read_queued_proposals(never).value().empty());
  EXPECT_TRUE(provider.read_own_leaf_nodes(never).value().empty());
  // This read returns the list itself with no Result around it, so an empty list is its only way
  // to report that nothing was found.
  EXPECT_TRUE(provider.read_epoch_key_pairs(never, 0, 0).empty());
  EXPECT_EQ(provider.read_encryption_key_pair(Bytes(32, 1)).value(), std::nullopt);
  EXPECT_FALSE(provider.read_key_package(Bytes(32, 1)).value().has_value());
  EXPECT_EQ(provider.read_psk(mls::PreSharedKeyId{}).value(), std::nullopt);
  EXPECT_EQ(provider.load_group_state(never).value().has_value(), false);
  EXPECT_EQ(provider.group_exists(never).value(), false);

  EXPECT_TRUE(provider.delete_epoch_key_pairs(never, 0, 0));
  EXPECT_TRUE(provider.delete_encryption_key_pair(Bytes(32, 1)));
  EXPECT_TRUE(provider.clear_proposal_queue(never));
  EXPECT_TRUE(provider.delete_own_leaf_nodes(never));
  EXPECT_TRUE(provider.delete_key_package(Bytes(32, 1)));
  // The zero count shows that looking up an unknown group did not create a row for it as a side
  // effect.
  EXPECT_EQ(mls_row_count(store()), 0u);
}

// Runs the same list of writes twice, first without and then with a group row, so the missing row
// is shown to be the only cause of the refusals.
TEST_F(MlsStore, GroupKeyedWritesRefuseAGroupWithoutItsRow) {
  MlsStorageProvider provider(store());
  const Bytes id = group_id_;
  // The lambdas capture provider and id by reference and so must not outlive this test. Keeping
  // them in a list lets the same calls be repeated after the group exists.
  const std::vector<std::pair<const char*, std::function<Result<void>()>>> writes = {
      {"join config", [&] { return provider.write_join_config(id, default_join_config()); }},
      {"interim transcript hash", [&] { return provider.write_interim_transcript_hash(id, Bytes(32, 1)); }},
      {"group context", [&] { return provider.write_group_context(id, mls::GroupContext{}); }},
      {"confirmation tag", [&] { return provider.write_confirmation_tag(id, Bytes(32, 1)); }},
      {"group state", [&] { return provider.write_group_state(id, MlsGroupState::operational); }},
      {"message secrets", [&] { return provider.write_message_secrets(id, mls::SecretTree{}); }},
      {"resumption psks", [&] { return provider.write_resumption_psk_store(id, ResumptionPskStore{}); }},
      {"own leaf index", [&] { return provider.write_own_leaf_index(id, 1); }},
      {"epoch secrets", [&] { return provider.write_epoch_secrets(id, mls::EpochSecrets{}); }},
      {"epoch key pairs", [&] { return provider.write_epoch_key_pairs(id, 1, 0, {}); }},
  };
  for (const auto& [name, write] : writes) {
    auto written = write();
    // Fatal, because error() on the next line may only be read from a failed result.
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error(), SdkErrorKind::StorageConstraint) << name;
  }
  EXPECT_EQ(mls_row_count(store()), 0u);

  // The tree interns its group: it is the first item a new group writes.
  ASSERT_TRUE(provider.write_tree(id, mls::RatchetTree{}));
  EXPECT_EQ(integer("SELECT count(*) FROM mls_groups"), 1);
  for (const auto& [name, write] : writes) EXPECT_TRUE(write()) << name;
}

// A second write under the same key must update the row in place: the count stays at one, the row
// id is unchanged and only the value differs.
TEST_F(MlsStore, RewritesKeepTheRowItsIdAndVersion) {
  MlsStorageProvider provider(store());
  ASSERT_TRUE(provider.group_create(group_id_));
  const auto group_row = integer("SELECT id FROM mls_groups");
  ASSERT_TRUE(provider.group_create(group_id_));
  EXPECT_EQ(integer("SELECT count(*) FROM mls_groups"), 1);
  EXPECT_EQ(integer("SELECT id FROM mls_groups"), group_row);

  ASSERT_TRUE(provider.write_confirmation_tag(group_id_, Bytes(32, 1)));
  const auto tag_row = integer("SELECT id FROM mls_confirmation_tags");
  ASSERT_TRUE(provider.write_confirmation_tag(group_id_, Bytes(32, 2)));
  EXPECT_EQ(integer("SELECT count(*) FROM mls_confirmation_tags"), 1);
  EXPECT_EQ(integer("SELECT id FROM mls_confirmation_tags"), tag_row);
  EXPECT_EQ(integer("SELECT version FROM mls_confirmation_tags"), 1);
  EXPECT_EQ(provider.read_confirmation_tag(group_id_).value(), Bytes(32, 2));

  const crypto::e2e::EncryptionKeyPair a{Bytes(32, 1), Bytes(32, 2)};
  const crypto::e2e::EncryptionKeyPair b{Bytes(32, 3), Bytes(32, 4)};
  // The key is group, epoch and leaf index together. Epoch 1 with leaf 0 is written twice and
  // epoch 1 with leaf 1 once, so two rows remain. The second write replaces the list, giving a, b
  // and not a, a, b.
  ASSERT_TRUE(provider.write_epoch_key_pairs(group_id_, 1, 0, {a}));
  ASSERT_TRUE(provider.write_epoch_key_pairs(group_id_, 1, 0, {a, b}));
  ASSERT_TRUE(provider.write_epoch_key_pairs(group_id_, 1, 1, {b}));
  EXPECT_EQ(integer("SELECT count(*) FROM mls_epoch_key_pairs"), 2);
  EXPECT_EQ(provider.read_epoch_key_pairs(group_id_, 1, 0), (std::vector{a, b}));
  EXPECT_EQ(provider.read_epoch_key_pairs(group_id_, 1, 1), (std::vector{b}));
  EXPECT_TRUE(provider.read_epoch_key_pairs(group_id_, 2, 0).empty());
  // Removes leaf 0 only; the entry for leaf 1 in the same epoch must survive.
  ASSERT_TRUE(provider.delete_epoch_key_pairs(group_id_, 1, 0));
  EXPECT_TRUE(provider.read_epoch_key_pairs(group_id_, 1, 0).empty());
  EXPECT_EQ(provider.read_epoch_key_pairs(group_id_, 1, 1), (std::vector{b}));

  // An expiry entry refers to the key package row by id, so a rewrite must keep it.
  const Bytes reference(32, 0x11);
  mls::KeyPackageBundle first;
  first.init_private_key = Bytes(32, 1);
  mls::KeyPackageBundle second;
  second.init_private_key = Bytes(32, 2);
  ASSERT_TRUE(provider.write_key_package(reference, first));
  const auto package_row = integer("SELECT id FROM mls_key_packages");
  ASSERT_TRUE(provider.write_key_package(reference, second));
  EXPECT_EQ(integer("SELECT count(*) FROM mls_key_packages"), 1);
  EXPECT_EQ(integer("SELECT id FROM mls_key_packages"), package_row);
  EXPECT_EQ(provider.read_key_package(reference).value()->init_private_key, Bytes(32, 2));
  ASSERT_TRUE(provider.delete_key_package(reference));
  EXPECT_FALSE(provider.read_key_package(reference).value().has_value());
}

TEST_F(MlsStore, WholeGroupsSaveAndLoadAndAMissingItemLoadsAbsent) {
  MlsStorageProvider provider(store());
  auto group = engine_group(group_id_);
  ASSERT_TRUE(provider.save_group_state(group));
  for (const auto& table : mls_tables()) {
    // Saving this group fills each remaining table with exactly one row. The tables named here
    // stay empty, since the group has no private keys, queued proposals or own leaf nodes to
    // store. A new table needs a place on one side or the other.
    const bool group_keyed = table != "mls_epoch_key_pairs" && table != "mls_encryption_key_pairs" &&
                             table != "mls_key_packages" && table != "mls_psks" && table != "mls_queued_proposals" &&
                             table != "mls_own_leaf_nodes" && table != "mls_signature_key_pairs";
    EXPECT_EQ(integer("SELECT count(*) FROM " + table), group_keyed ? 1 : 0) << table;
  }

  auto loaded = provider.load_group_state(group_id_);
  // Two layers are checked: the load succeeded, and it found a group.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(mls::encode(loaded->value().state), mls::encode(group.state));
  EXPECT_EQ(loaded->value().join_config, group.join_config);
  // engine_group never sets this field, so the value comes from the default of StoredGroup.
  EXPECT_EQ(loaded->value().group_state, MlsGroupState::operational);
  EXPECT_TRUE(loaded->value().queued_proposals.empty());
  EXPECT_TRUE(loaded->value().own_leaf_nodes.empty());

  // Rows of another format version are not this store's.
  execute("UPDATE mls_group_states SET version = 2;");
  // A row of version 2 is skipped as if it were not there, and one item missing is enough to make
  // the whole group load as absent.
  EXPECT_EQ(provider.load_group_state(group_id_).value(), std::nullopt);
  execute("DELETE FROM mls_group_states;");
  auto without_state = provider.load_group_state(group_id_);
  ASSERT_TRUE(without_state) << "a missing item is absence, not an error";
  EXPECT_FALSE(without_state->has_value());
}

// Separates two failures: a column that holds an integer is a type mismatch, while a blob that
// cannot be decoded is corruption. Each update overwrites the one before it.
TEST_F(MlsStore, ValueColumnsOfAnotherTypeOrUnreadable) {
  MlsStorageProvider provider(store());
  auto group = engine_group(group_id_);
  ASSERT_TRUE(provider.save_group_state(group));
  ASSERT_TRUE(provider.write_epoch_key_pairs(group_id_, 0, 0, {{Bytes(32, 1), Bytes(32, 2)}}));
  const auto group_row = std::to_string(integer("SELECT id FROM mls_groups"));

  execute("UPDATE mls_trees SET tree = 5;");
  EXPECT_EQ(provider.read_tree(group_id_).error(), SdkErrorKind::StorageColumnTypeMismatch);
  // Unlike a missing item, a bad one makes the whole load fail with that item's error.
  EXPECT_EQ(provider.load_group_state(group_id_).error(), SdkErrorKind::StorageColumnTypeMismatch);
  execute("UPDATE mls_trees SET tree = x'ff';");
  EXPECT_EQ(provider.read_tree(group_id_).error(), SdkErrorKind::StorageCorrupt);
  // 0x80 has the continuation bit set and nothing follows, so the varint is cut short.
  execute("UPDATE mls_own_leaf_node_indexes SET own_leaf_index = x'80';");
  EXPECT_EQ(provider.read_own_leaf_index(group_id_).error(), SdkErrorKind::StorageCorrupt);
  execute("UPDATE mls_group_states SET group_state = x'07';");
  EXPECT_EQ(provider.read_group_state(group_id_).error(), SdkErrorKind::StorageCorrupt);
  execute("UPDATE mls_confirmation_tags SET confirmation_tag = x'';");
  EXPECT_EQ(provider.read_confirmation_tag(group_id_).error(), SdkErrorKind::StorageCorrupt)
      << "an empty blob is present, and is no encoded tag";

  execute("UPDATE mls_epoch_key_pairs SET key_pairs = 5;");
  // With no Result to carry an error, a column of the wrong type looks the same as no row at all.
  EXPECT_TRUE(provider.read_epoch_key_pairs(group_id_, 0, 0).empty());

  // List reads: only version 1 rows, an integer column ends the read.
  execute("INSERT INTO mls_own_leaf_nodes (version, group_id, leaf_node) VALUES (2, " + group_row + ", x'00');");
  EXPECT_TRUE(provider.read_own_leaf_nodes(group_id_).value().empty());
  // Turns the skipped row into a version 1 row, so that the read now reaches its integer column.
  execute("UPDATE mls_own_leaf_nodes SET version = 1, leaf_node = 5;");
  EXPECT_EQ(provider.read_own_leaf_nodes(group_id_).error(), SdkErrorKind::StorageColumnTypeMismatch);
  ASSERT_TRUE(provider.delete_own_leaf_nodes(group_id_));
  EXPECT_EQ(integer("SELECT count(*) FROM mls_own_leaf_nodes"), 0);

  execute("INSERT INTO mls_queued_proposals (version, group_id, proposal_ref, queued_proposal) VALUES (1, " +
          group_row + ", 5, x'00');");
  EXPECT_EQ(provider.read_queued_proposals(group_id_).error(), SdkErrorKind::StorageColumnTypeMismatch);
  // Now a blob, but in the length-prefixed form 02 announces two bytes and only one follows.
  execute("UPDATE mls_queued_proposals SET proposal_ref = x'0201';");
  EXPECT_EQ(provider.read_queued_proposals(group_id_).error(), SdkErrorKind::StorageCorrupt);
  // Clearing does not need to decode the rows, so entries that cannot be read can still be
  // removed.
  ASSERT_TRUE(provider.clear_proposal_queue(group_id_));
  EXPECT_EQ(integer("SELECT count(*) FROM mls_queued_proposals"), 0);
}

}  // namespace
}  // namespace e2e_test
