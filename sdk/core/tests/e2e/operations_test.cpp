// Key packages, group creation, joining and messages on two real stores, one edge at a time.

#include <chrono>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "e2e_test_support.hpp"
#include "mls/message_protection.hpp"

namespace e2e_test {
namespace {

using namespace crypto::e2e;
using storage::transaction::mls_key_encode_bytes;
using storage::transaction::MlsStorageProvider;

// The host clock as the store reads it: time() can lag it past a second boundary.
std::uint64_t now() {
  // Truncated to whole seconds, the unit of the key package lifetimes. A test that compares a
  // stored time with it needs one reading before the call and one after, as the clock may tick in
  // between.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}
std::string hex(mls::ByteView bytes) { return encoding::hex_encode(bytes); }

// Level and target must both match exactly, so a warning of the storage target is not counted
// among the e2e ones. Messages come back in the order they were logged, which lets tests compare
// whole lists.
std::vector<std::string> lines_of(const LogCapture& log, log::Level level, std::string_view target) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    if (line.level == level && line.target == target) found.push_back(line.message);
  }
  return found;
}
std::vector<std::string> e2e_warnings(const LogCapture& log) {
  return lines_of(log, log::Level::Warn, "vumo_sdk::crypto::e2e");
}

// The engine takes bare keys: the first 32 bytes of the secret key, and the public key without its
// leading type byte. A 33-byte address thus gives a 32-byte signature key.
mls::SignatureKeyPair signer_of(const keypair::SigningKeyPair& key_pair) {
  return {Bytes(key_pair.secret_key.begin(), key_pair.secret_key.begin() + 32),
          Bytes(key_pair.public_key.begin() + 1, key_pair.public_key.end())};
}
// Unlike the signature key, the identity keeps the type byte: it is the member's full 33-byte
// address, and joins and decryptions hand it back as the member or sender address.
mls::Credential credential_of(const keypair::SigningKeyPair& key_pair) {
  mls::Credential credential;
  credential.identity = key_pair.public_key;
  return credential;
}

// A key package made by the engine directly, for shapes this system never makes.
mls::KeyPackageBundle engine_key_package(const keypair::SigningKeyPair& key_pair, mls::Lifetime lifetime,
                                         mls::Capabilities capabilities = mls::default_capabilities()) {
  // Nothing is written to a store here. A test whose receiver must later join with this key
  // package has to store the bundle itself, private keys included.
  auto bundle = mls::create_key_package(credential_of(key_pair), signer_of(key_pair), capabilities, lifetime);
  EXPECT_TRUE(bundle);
  return *bundle;
}
// From an hour ago to 84 days ahead (7257600 / 86400 = 84), the same window the tests expect of
// mls_key_package_create.
mls::Lifetime current_lifetime() { return {now() - 3600, now() + 7257600}; }

// The sender data generation of a private message, read with the group's sender-data secret.
std::uint32_t generation_of(const Bytes& message, const mls::EpochSecrets& secrets) {
  auto decoded = mls::decode<mls::MlsMessage>(message);
  const auto& m = std::get<mls::PrivateMessage>(decoded.body);
  // The associated data must be rebuilt as the sender had it: group id, epoch, content type, in
  // this order. Any difference makes the opening of the sender data fail.
  mls::Writer aad;
  aad(m.group_id);
  aad(m.epoch);
  aad(m.content_type);
  // Key and nonce depend on the message's own ciphertext as well as on the epoch's secret, so both
  // are derived anew for every message.
  auto sender_data = mls::suite::aead_open(mls::protection::sender_data_key(secrets.sender_data_secret, m.ciphertext),
                                           mls::protection::sender_data_nonce(secrets.sender_data_secret, m.ciphertext),
                                           aad.out, m.encrypted_sender_data);
  return mls::decode<mls::SenderData>(sender_data).generation;
}

// The result wraps an optional: the outer check covers a failed read, the inner one a group the
// store does not hold. The state is a copy from the store, so changing it leaves the stored group
// alone.
StoredGroup load(Connection& store, const Bytes& group_address) {
  auto loaded = MlsStorageProvider(store).load_group_state(group_address);
  EXPECT_TRUE(loaded && *loaded);
  return std::move(**loaded);
}

using E2eOperations = TwoAccounts;

// Two packages are made from one signing key to show that everything else is fresh, then each is
// decoded and checked field by field and against its stored private keys.
TEST_F(E2eOperations, KeyPackagesAreFreshStoredAndWhatTheyClaim) {
  LogCapture log;
  // These readings bracket both creations. With before = 10000 and after = 10001, a package may
  // start at 6400 or 6401, and the two bounds on not_before accept either.
  const auto before = now();
  auto first = mls_key_package_create(bob().store(), bob().key_pair);
  auto second = mls_key_package_create(bob().store(), bob().key_pair);
  const auto after = now();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->reference, second->reference);
  EXPECT_NE(first->key_package, second->key_package);
  // Ordering by id gives creation order, and lower() is needed because SQLite's hex() writes
  // capitals. The column holds the reference with its length byte, exactly as returned to the
  // caller.
  EXPECT_EQ(storage_test::query_text(bob().store(),
                                     "SELECT group_concat(h, ',') FROM (SELECT lower(hex(hash_ref)) h FROM "
                                     "mls_key_packages ORDER BY id)"),
            hex(first->reference) + "," + hex(second->reference));
  EXPECT_TRUE(lines_of(log, log::Level::Debug, "vumo_sdk::crypto::e2e").empty());

  for (const auto* made : {&*first, &*second}) {
    EXPECT_EQ(made->reference,
              mls_key_encode_bytes(mls::suite::ref_hash("MLS 1.0 KeyPackage Reference", made->key_package)));
    // One length byte, 0x20 = 32, followed by the 32 bytes of the hash.
    ASSERT_EQ(made->reference.size(), 33u);
    EXPECT_EQ(made->reference[0], 0x20);
    auto kp = mls::decode<mls::KeyPackage>(made->key_package);
    EXPECT_EQ(kp.version, 1);
    EXPECT_EQ(kp.cipher_suite, 1);
    EXPECT_TRUE(kp.extensions.empty());
    EXPECT_EQ(kp.leaf_node.credential.credential_type, mls::CredentialType::basic);
    EXPECT_EQ(kp.leaf_node.credential.identity, bob().key_pair.public_key);
    EXPECT_EQ(kp.leaf_node.signature_key, Bytes(bob().key_pair.public_key.begin() + 1, bob().key_pair.public_key.end()));
    EXPECT_TRUE(kp.verify());
    // The leaf of a key package belongs to no group yet, so its signature is checked with an empty
    // group id and index 0.
    EXPECT_TRUE(kp.leaf_node.verify({}, 0));
    EXPECT_NE(kp.init_key, kp.leaf_node.encryption_key);
    EXPECT_TRUE(kp.leaf_node.extensions.empty());
    EXPECT_EQ(kp.leaf_node.leaf_node_source, mls::LeafNodeSource::key_package);
    const auto& caps = kp.leaf_node.capabilities;
    EXPECT_EQ(caps.versions, (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(caps.cipher_suites, (std::vector<std::uint16_t>{0x0001, 0x0002, 0x0003, 0x004D}));
    EXPECT_EQ(caps.extensions, (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(caps.proposals, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 7}));
    EXPECT_EQ(caps.credentials, (std::vector<std::uint16_t>{1}));
    EXPECT_GE(kp.leaf_node.lifetime.not_before, before - 3600);
    EXPECT_LE(kp.leaf_node.lifetime.not_before, after - 3600);
    // The width of the window does not depend on the clock, so it is compared exactly: 7261200
    // seconds.
    EXPECT_EQ(kp.leaf_node.lifetime.not_after - kp.leaf_node.lifetime.not_before, 3600u + 7257600u);

    // The store adds the length byte itself when it looks up a reference, so decoding strips it
    // from the returned one first.
    auto stored = MlsStorageProvider(bob().store()).read_key_package(mls::decode<Bytes>(made->reference));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(mls::encode((*stored)->key_package), made->key_package);
    // Public keys recomputed from the stored private keys must equal the published ones; otherwise
    // a welcome made for this package could not be opened.
    EXPECT_EQ(mls::hpke::public_key_of((*stored)->init_private_key), kp.init_key);
    EXPECT_EQ(mls::hpke::public_key_of((*stored)->encryption_private_key), kp.leaf_node.encryption_key);
  }
}

// The store is made to refuse writes while reads still work, so the failure arises when the new
// key package is saved.
TEST_F(E2eOperations, AStoreThatRefusesTheWriteGivesStorageUnknown) {
  LogCapture log;
  ASSERT_TRUE(storage::statement::execute(bob().store(), "PRAGMA query_only = ON;"));
  auto made = mls_key_package_create(bob().store(), bob().key_pair);
  ASSERT_TRUE(storage::statement::execute(bob().store(), "PRAGMA query_only = OFF;"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), SdkErrorKind::StorageUnknown);
  auto warnings = e2e_warnings(log);
  ASSERT_EQ(warnings.size(), 1u);
  // The caller gets the general StorageUnknown, while the precise cause, StorageReadOnly, appears
  // in this log line alone.
  EXPECT_EQ(warnings[0], "mls error: " + SdkError(SdkErrorKind::StorageReadOnly).text());
  EXPECT_EQ(lines_of(log, log::Level::Warn, "vumo_sdk::storage::connection").size(), 1u) << "the store's own line";
}

// Follows one group from creation to join: first what Alice's store holds, then what Bob's holds,
// and last that the two agree on the epoch and its secrets.
TEST_F(E2eOperations, CreationSavesEpochOneWithBothMembersAndJoinMatchesIt) {
  LogCapture log;
  auto key_package = mls_key_package_create(bob().store(), bob().key_pair);
  ASSERT_TRUE(key_package);
  Bytes group_address = keypair::SigningKeyPair::generate().public_key;
  // Byte 0 is the key type, so byte 1 is the first that may be changed freely. The fixed value
  // gives the join's log line a known start, 00ab, to compare with.
  group_address[1] = 0xAB;
  auto created = mls_group_create_with_members(alice().store(), group_address, alice().key_pair,
                                               key_package->key_package);
  ASSERT_TRUE(created) << created.error();
  // Two bytes of protocol version, 1, then two of wire format: 2 is a private message, 3 a
  // welcome. The commit is therefore already encrypted.
  EXPECT_EQ(Bytes(created->commit.begin(), created->commit.begin() + 4), (Bytes{0, 1, 0, 2}));
  EXPECT_EQ(Bytes(created->welcome.begin(), created->welcome.begin() + 4), (Bytes{0, 1, 0, 3}));
  auto debug = lines_of(log, log::Level::Debug, "vumo_sdk::crypto::e2e");
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.front(), "mls_group_create_with_members group_address: " + hex(group_address));
  // 66 hex digits are 33 bytes: the address is logged whole, not shortened.
  EXPECT_EQ(debug.front().size(), std::string("mls_group_create_with_members group_address: ").size() + 66);

  auto creator = load(alice().store(), group_address);
  const auto& s = creator.state;
  EXPECT_EQ(s.context.epoch, 1u);
  EXPECT_EQ(s.context.group_id, group_address);
  EXPECT_TRUE(s.context.extensions.empty());
  ASSERT_EQ(s.tree.leaf_count(), 2u);
  EXPECT_EQ(s.own_leaf, 0u);
  EXPECT_EQ(s.tree.leaf(0)->credential.identity, alice().key_pair.public_key);
  EXPECT_EQ(s.tree.leaf(0)->leaf_node_source, mls::LeafNodeSource::commit) << "renewed by the update path";
  // Adding Bob leaves his leaf exactly as his key package published it, whereas Alice's own leaf
  // is replaced by her commit.
  EXPECT_EQ(*s.tree.leaf(1), mls::decode<mls::KeyPackage>(key_package->key_package).leaf_node);
  EXPECT_EQ(creator.group_state, MlsGroupState::operational);
  EXPECT_TRUE(creator.queued_proposals.empty());
  EXPECT_TRUE(creator.own_leaf_nodes.empty());
  EXPECT_EQ(creator.join_config, default_join_config());

  MlsStorageProvider alice_store(alice().store());
  // Asked for by group, epoch and own leaf index: epoch 1, leaf 0 for Alice.
  auto epoch_one_keys = alice_store.read_epoch_key_pairs(group_address, 1, 0);
  ASSERT_EQ(epoch_one_keys.size(), 2u) << "the new leaf's and the root's";
  EXPECT_EQ(epoch_one_keys[0].public_key, s.tree.leaf(0)->encryption_key);
  EXPECT_TRUE(alice_store.read_epoch_key_pairs(group_address, 0, 0).empty());
  // One row although two key pairs were read above: all the pairs of an epoch and leaf are stored
  // together in a single row.
  for (const char* table : {"mls_epoch_key_pairs", "mls_groups"}) {
    EXPECT_EQ(count_rows(alice().store(), std::string("SELECT count(*) FROM ") + table), 1) << table;
  }
  // Creation must leave no half-finished state behind: no pending proposals or leaves, no loose
  // encryption keys, and no copy of Bob's key package in Alice's store.
  for (const char* table : {"mls_own_leaf_nodes", "mls_queued_proposals", "mls_encryption_key_pairs", "mls_psks",
                            "mls_signature_key_pairs", "mls_key_packages"}) {
    EXPECT_EQ(count_rows(alice().store(), std::string("SELECT count(*) FROM ") + table), 0) << table;
  }

  // Cleared so that the exact count of debug lines below covers the join alone.
  log.clear();
  auto joined = mls_group_create_from_welcome(bob().store(), created->welcome);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->group_address, group_address);
  // Members are listed in leaf order, creator first.
  EXPECT_EQ(joined->member_addresses, (std::vector<Bytes>{alice().key_pair.public_key, bob().key_pair.public_key}));
  debug = lines_of(log, log::Level::Debug, "vumo_sdk::crypto::e2e");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], "mls_group_create_from_welcome");
  EXPECT_EQ(debug[1], "mls_group_create_from_welcome group_address: 00ab" + hex(group_address).substr(4));
  EXPECT_EQ(count_rows(bob().store(), "SELECT count(*) FROM mls_key_packages"), 0) << "the welcome consumed it";

  auto member = load(bob().store(), group_address);
  EXPECT_EQ(member.state.own_leaf, 1u);
  EXPECT_EQ(mls::encode(member.state.context), mls::encode(s.context));
  // The authenticator is derived from the epoch's secrets, so equal values show that both sides
  // reached the same key schedule, which equal public contexts alone would not prove.
  EXPECT_EQ(member.state.epoch_secrets.epoch_authenticator, s.epoch_secrets.epoch_authenticator);
  EXPECT_EQ(MlsStorageProvider(bob().store()).read_epoch_key_pairs(group_address, 1, 1).size(), 2u)
      << "its leaf's and the root's from the welcome's path secret";

  log.clear();
  // The welcome itself is still valid; the join fails because the first one deleted the key
  // package, and with it the private keys needed to open it.
  auto again = mls_group_create_from_welcome(bob().store(), created->welcome);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SdkErrorKind::StorageUnknown);
  EXPECT_EQ(e2e_warnings(log), (std::vector<std::string>{"mls error: no key package is stored for any entry of the welcome"}));
}

// Each case spoils one thing in an otherwise good key package, and all must give the same error
// with a single warning.
TEST_F(E2eOperations, CreationRefusesBadMemberKeyPackagesAndIgnoresTrailingBytes) {
  const auto good = mls::encode(engine_key_package(bob().key_pair, current_lifetime()).key_package);
  // The signature covers the changed field, so the package is signed again. Without that, the
  // cipher suite and version cases would be refused for a bad signature and would not test their
  // own checks.
  auto resigned = [&](std::function<void(mls::KeyPackage&)> change) {
    auto kp = engine_key_package(bob().key_pair, current_lifetime()).key_package;
    change(kp);
    kp.sign(signer_of(bob().key_pair).private_key);
    return mls::encode(kp);
  };
  Bytes bad_signature = good;
  // The signature is the last field of the encoding, so flipping a bit of the last byte spoils it
  // and leaves the rest readable.
  bad_signature.back() ^= 1;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"one byte", {0}},
      {"three bytes", {0, 1, 0}},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"bad signature", bad_signature},
      {"expired", mls::encode(engine_key_package(bob().key_pair, {now() - 7200, now() - 3600}).key_package)},
      {"cipher suite 3", resigned([](mls::KeyPackage& kp) { kp.cipher_suite = 3; })},
      {"protocol version 2", resigned([](mls::KeyPackage& kp) { kp.version = 2; })},
  };
  for (const auto& [name, member] : cases) {
    SCOPED_TRACE(name);
    LogCapture log;
    auto created = mls_group_create_with_members(alice().store(), keypair::SigningKeyPair::generate().public_key,
                                                 alice().key_pair, member);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), SdkErrorKind::StorageUnknown);
    auto warnings = e2e_warnings(log);
    ASSERT_EQ(warnings.size(), 1u);
    // Each case has its own text after the prefix, so just the prefix is compared.
    EXPECT_EQ(warnings[0].rfind("mls error: ", 0), 0u);
  }

  // The three extra bytes lie outside what the key package's decoding reads and its signature
  // covers, so creation goes through.
  Bytes with_trailing = good;
  with_trailing.insert(with_trailing.end(), {1, 2, 3});
  auto created = mls_group_create_with_members(alice().store(), keypair::SigningKeyPair::generate().public_key,
                                               alice().key_pair, with_trailing);
  EXPECT_TRUE(created) << created.error();
}

TEST_F(E2eOperations, JoinLooksThroughTheWelcomeEntriesAndKeepsLastResortKeyPackages) {
  // A first entry for a key package this account never made; the second is Bob's.
  auto key_package = mls_key_package_create(bob().store(), bob().key_pair);
  ASSERT_TRUE(key_package);
  auto created = mls_group_create_with_members(alice().store(), keypair::SigningKeyPair::generate().public_key,
                                               alice().key_pair, key_package->key_package);
  ASSERT_TRUE(created);
  auto message = mls::decode<mls::MlsMessage>(created->welcome);
  auto& welcome = std::get<mls::Welcome>(message.body);
  // A copy of Bob's own entry under a reference his store does not know. Placed first, it makes
  // the join fail if the search stops at the first entry.
  auto stranger = welcome.secrets.front();
  stranger.new_member = Bytes(32, 0x77);
  welcome.secrets.insert(welcome.secrets.begin(), stranger);
  auto joined = mls_group_create_from_welcome(bob().store(), mls::encode(message));
  EXPECT_TRUE(joined) << joined.error();

  // A key package with the last_resort extension survives the join that uses it.
  auto capabilities = mls::default_capabilities();
  // The leaf must announce an extension type that its key package carries, so the type is added to
  // the capabilities before the package is made.
  capabilities.extensions.push_back(0x000A);
  auto bundle = engine_key_package(bob().key_pair, current_lifetime(), capabilities);
  bundle.key_package.extensions.push_back({0x000A, {}});
  // Adding the extension after creation voids the signature. The reference used below is a hash of
  // the whole encoded package, so it too has to be taken after this step.
  bundle.key_package.sign(signer_of(bob().key_pair).private_key);
  ASSERT_TRUE(MlsStorageProvider(bob().store()).write_key_package(bundle.key_package.reference(), bundle));
  auto last_resort = mls_group_create_with_members(alice().store(), keypair::SigningKeyPair::generate().public_key,
                                                   alice().key_pair, mls::encode(bundle.key_package));
  ASSERT_TRUE(last_resort) << last_resort.error();
  LogCapture log;
  ASSERT_TRUE(mls_group_create_from_welcome(bob().store(), last_resort->welcome));
  // The ordinary key package of the first half was consumed by its join, so the one row left can
  // be told apart without looking at its reference.
  EXPECT_EQ(count_rows(bob().store(), "SELECT count(*) FROM mls_key_packages"), 1) << "the last-resort one";
  EXPECT_EQ(lines_of(log, log::Level::Debug, "vumo_sdk::mls::group"),
            (std::vector<std::string>{"Key package has last resort extension, not deleting"}));
}

TEST_F(E2eOperations, JoinRefusesWhatIsNotAWelcome) {
  auto key_package = mls_key_package_create(bob().store(), bob().key_pair);
  ASSERT_TRUE(key_package);
  auto created = mls_group_create_with_members(alice().store(), keypair::SigningKeyPair::generate().public_key,
                                               alice().key_pair, key_package->key_package);
  ASSERT_TRUE(created);
  // The last column is the number of warnings: bytes that cannot be decoded give one, while a
  // well-formed message of another kind is refused without any.
  const std::vector<std::tuple<const char*, Bytes, std::size_t>> cases = {
      {"empty", {}, 1},
      {"not an MLS message", Bytes(40, 0xFF), 1},
      {"a key package", mls::encode(mls::MlsMessage{1, mls::decode<mls::KeyPackage>(key_package->key_package)}), 0},
      {"a private message", created->commit, 0},
  };
  for (const auto& [name, bytes, warnings] : cases) {
    SCOPED_TRACE(name);
    LogCapture log;
    auto joined = mls_group_create_from_welcome(bob().store(), bytes);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), SdkErrorKind::StorageUnknown);
    EXPECT_EQ(e2e_warnings(log).size(), warnings);
  }
}

// The group id becomes the group's address in the account's tables and on the relay.
TEST_F(E2eOperations, JoinRefusesGroupIdsThatAreNotSigningAddressesBeforeWritingAnything) {
  // The first two have a wrong length. The third has the right 33 bytes but starts with type byte
  // 1, which is not that of a signing key.
  const std::vector<std::tuple<const char*, Bytes, SdkErrorKind>> cases = {
      {"32 bytes", Bytes(32, 0), SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"40 bytes", Bytes(40, 0), SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"exchange key type", Bytes(33, 1), SdkErrorKind::KeyPairAlgorithmUnknown},
  };
  for (const auto& [name, group_id, error] : cases) {
    SCOPED_TRACE(name);
    auto key_package = mls_key_package_create(bob().store(), bob().key_pair);
    ASSERT_TRUE(key_package);
    // The group is made by the engine directly and never stored, since the engine accepts any
    // bytes as a group id.
    auto group = mls::Group::create(group_id, credential_of(alice().key_pair), signer_of(alice().key_pair),
                                    mls::default_capabilities(), current_lifetime(), {});
    ASSERT_TRUE(group);
    auto added = group->add_member(key_package->key_package, signer_of(alice().key_pair), now());
    ASSERT_TRUE(added);
    // Taken after the key package was made, so equality afterwards also proves that the refused
    // join did not consume it.
    const auto before = mls_rows(bob().store());
    auto joined = mls_group_create_from_welcome(bob().store(), added->welcome);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), error);
    EXPECT_EQ(mls_rows(bob().store()), before) << "the key package stays, nothing of the group is written";
  }
}

TEST_F(E2eOperations, MessagesCarryConsecutiveGenerationsAndDecryptInEitherOrderOnce) {
  const Bytes group = connect();
  auto first = mls_group_encrypt(alice().store(), group, alice().key_pair, bytes_of("first"));
  auto second = mls_group_encrypt(alice().store(), group, alice().key_pair, bytes_of("second"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(Bytes(first->begin(), first->begin() + 4), (Bytes{0, 1, 0, 2}));
  // Loaded after both messages were sent. That is early enough, because sending moves the ratchet
  // but not the epoch, and the sender-data secret stays the same for the whole epoch.
  const auto secrets = load(alice().store(), group).state.epoch_secrets;
  EXPECT_EQ(generation_of(*first, secrets), 0u);
  EXPECT_EQ(generation_of(*second, secrets), 1u);
  for (const auto* m : {&*first, &*second}) {
    EXPECT_EQ(std::get<mls::PrivateMessage>(mls::decode<mls::MlsMessage>(*m).body).epoch, 1u);
  }

  // Reading generation 1 first makes the receiver step over generation 0 and keep its key in the
  // store; the next call, which loads the group anew, depends on that saved key.
  auto later = mls_group_decrypt(bob().store(), group, *second);
  auto earlier = mls_group_decrypt(bob().store(), group, *first);
  ASSERT_TRUE(later && earlier);
  EXPECT_EQ(later->plaintext, bytes_of("second"));
  EXPECT_EQ(earlier->plaintext, bytes_of("first"));
  EXPECT_EQ(earlier->sender_leaf, 0u);
  EXPECT_EQ(earlier->sender_address, alice().key_pair.public_key);

  // Used keys are gone from the store: a replay fails and changes nothing.
  LogCapture log;
  const auto before = mls_rows(bob().store());
  auto replay = mls_group_decrypt(bob().store(), group, *first);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), SdkErrorKind::StorageUnknown);
  EXPECT_EQ(e2e_warnings(log).size(), 1u);
  EXPECT_EQ(mls_rows(bob().store()), before);

  // Bob sends from leaf 1 with a ratchet of his own, so the messages he has read do not affect
  // this one.
  auto answer = mls_group_encrypt(bob().store(), group, bob().key_pair, bytes_of("answer"));
  ASSERT_TRUE(answer);
  auto received = mls_group_decrypt(alice().store(), group, *answer);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->sender_leaf, 1u);
  EXPECT_EQ(received->sender_address, bob().key_pair.public_key);
}

// The cases tell apart a group that is not stored, bytes that cannot be read and messages of the
// wrong kind, by error and by number of warnings.
TEST_F(E2eOperations, UnknownGroupsAndMessagesOfOtherKinds) {
  const Bytes group = connect();
  auto message = mls_group_encrypt(alice().store(), group, alice().key_pair, bytes_of("x"));
  ASSERT_TRUE(message);
  const Bytes unknown = keypair::SigningKeyPair::generate().public_key;
  const auto key_package_message = mls::encode(
      mls::MlsMessage{1, mls::decode<mls::KeyPackage>(mls_key_package_create(bob().store(), bob().key_pair)->key_package)});

  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    SdkErrorKind error;
    std::size_t warnings;
  };
  auto decrypt = [&](const Bytes& address, const Bytes& bytes) {
    // Address and bytes are captured by copy because the call runs later, when the arguments, some
    // of them temporaries, are gone.
    return [&, address, bytes]() -> Result<void> {
      auto r = mls_group_decrypt(bob().store(), address, bytes);
      return r ? Result<void>() : fail(r.error());
    };
  };
  // The list is built from top to bottom, so the last case's connect() runs after welcome_ and
  // commit_ were copied for the cases above; it replaces both with those of a new group. An empty
  // message for an unknown group gives StorageUnknown, which shows that bytes are decoded before
  // the group is looked up.
  const std::vector<Case> cases = {
      {"encrypt for no group",
       [&]() -> Result<void> {
         auto r = mls_group_encrypt(alice().store(), unknown, alice().key_pair, bytes_of("x"));
         return r ? Result<void>() : fail(r.error());
       },
       SdkErrorKind::KeyPairNotFound, 0},
      {"decrypt a private message for no group", decrypt(unknown, *message), SdkErrorKind::KeyPairNotFound, 0},
      {"decrypt nothing for no group", decrypt(unknown, {}), SdkErrorKind::StorageUnknown, 1},
      {"decrypt noise", decrypt(group, Bytes(50, 0x42)), SdkErrorKind::StorageUnknown, 1},
      {"decrypt a welcome", decrypt(group, welcome_), SdkErrorKind::StorageUnknown, 0},
      {"decrypt a key package", decrypt(group, key_package_message), SdkErrorKind::StorageUnknown, 0},
      {"decrypt the commit of epoch 0", decrypt(group, commit_), SdkErrorKind::StorageUnknown, 1},
      {"decrypt a message of another group", decrypt(connect(), *message), SdkErrorKind::StorageUnknown, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Taken inside the loop, after the whole list was built, so the rows written by the second
    // connect() are already part of it.
    const auto before = mls_rows(bob().store());
    auto outcome = c.call();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(e2e_warnings(log).size(), c.warnings);
    EXPECT_EQ(mls_rows(bob().store()), before);
  }
}

// Membership never changes after creation or join: a proposal or commit of the group, even
// one a member signed, is refused and leaves the group as it was.
TEST_F(E2eOperations, HandshakeMessagesOfTheGroupAreRefusedWithoutChange) {
  const Bytes group = connect();
  const auto creator = load(alice().store(), group).state;
  auto handshake = [&](std::variant<Bytes, mls::Proposal, mls::Commit> body) {
    mls::AuthenticatedContent content;
    content.content.group_id = group;
    content.content.epoch = creator.context.epoch;
    content.content.sender = {mls::SenderType::member, 0};
    content.content.body = std::move(body);
    // Signed with Alice's real key over the group's current context, so the message is refused for
    // its kind and not for a bad signature.
    content.sign(signer_of(alice().key_pair).private_key, creator.context);
    // A commit needs a confirmation tag to be encoded. This one is filler, which is enough because
    // the commit is never applied.
    if (content.content.content_type() == mls::ContentType::commit) content.auth.confirmation_tag = Bytes(32, 1);
    // Encrypting moves the ratchet, so it works on a copy: both messages start from the same
    // stored state, and Alice's store is not touched.
    auto secrets = creator.message_secrets;
    auto message = mls::protection::encrypt(content, secrets, creator.epoch_secrets.sender_data_secret, 0);
    return mls::encode(mls::MlsMessage{1, std::move(message)});
  };
  for (const auto& bytes : {handshake(mls::Proposal{mls::Remove{1}}), handshake(mls::Commit{})}) {
    LogCapture log;
    const auto before = mls_rows(bob().store());
    auto outcome = mls_group_decrypt(bob().store(), group, bytes);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), SdkErrorKind::StorageUnknown);
    EXPECT_TRUE(e2e_warnings(log).empty());
    // The refusal also covers the ratchet: the step taken to open the message is not saved.
    EXPECT_EQ(mls_rows(bob().store()), before);
  }
}

// Each saved decryption moves the receiving window on; only a gap of more than the maximum
// forward distance since the last message read fails.
TEST_F(E2eOperations, TheReceivingWindowMovesWithTheSavedRatchet) {
  const Bytes group = connect();
  MlsStorageProvider alice_store(alice().store());
  // Draws keys from the application ratchet of leaf 0, Alice's, and drops them, then saves the
  // ratchet. Her next message carries a later generation, as if the ones between had been lost on
  // the way.
  auto skip_sending = [&](int generations) {
    auto secrets = alice_store.read_message_secrets(group).value().value();
    for (int i = 0; i < generations; ++i) secrets.ratchet(0, mls::RatchetType::application).next();
    ASSERT_TRUE(alice_store.write_message_secrets(group, secrets));
  };
  auto send_and_receive = [&]() {
    auto message = mls_group_encrypt(alice().store(), group, alice().key_pair, bytes_of("x"));
    EXPECT_TRUE(message);
    return mls_group_decrypt(bob().store(), group, *message);
  };
  // Generations 0 to 699 are dropped, so the message is number 700, and reading it leaves Bob's
  // ratchet at 701.
  skip_sending(700);
  EXPECT_TRUE(send_and_receive()) << "generation 700";
  // Alice stands at 701 and moves to 1401. Counted from 0 that is further than the 1001 refused
  // below, so it passes because Bob's saved ratchet already stands at 701.
  skip_sending(700);
  EXPECT_TRUE(send_and_receive()) << "generation 1401, 700 after the last one read";
  // Both sides stand at 1402, and skipping 1001 generations gives 2403, which is beyond the
  // window.
  skip_sending(1001);
  LogCapture log;
  auto too_far = send_and_receive();
  ASSERT_FALSE(too_far) << "generation 2403, 1001 after the last one read";
  EXPECT_EQ(too_far.error(), SdkErrorKind::StorageUnknown);
  EXPECT_EQ(e2e_warnings(log).size(), 1u);
}

TEST_F(E2eOperations, AnInactiveGroupOrPendingProposalsStopEncryption) {
  const Bytes group = connect();
  MlsStorageProvider alice_store(alice().store());
  // The state is written straight to the store to isolate the check on sending; the rest of the
  // group stays intact.
  ASSERT_TRUE(alice_store.write_group_state(group, MlsGroupState::inactive));
  LogCapture log;
  auto refused = mls_group_encrypt(alice().store(), group, alice().key_pair, bytes_of("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkErrorKind::StorageUnknown);
  EXPECT_EQ(e2e_warnings(log), (std::vector<std::string>{"mls error: the group is no longer active"}));

  // Back to operational, so that the second refusal can come from the pending proposal alone.
  ASSERT_TRUE(alice_store.write_group_state(group, MlsGroupState::operational));
  // The query returns the row's id, not a count. It needs no filter, as this test has stored just
  // one group for Alice. Proposals refer to a group by this id, not by its address.
  const auto group_row = std::to_string(count_rows(alice().store(), "SELECT id FROM mls_groups"));
  const auto proposal = encoding::hex_encode(mls::encode(mls::Proposal{mls::Remove{1}}));
  ASSERT_TRUE(storage::statement::execute(
      alice().store(), "INSERT INTO mls_queued_proposals (version, group_id, proposal_ref, queued_proposal) VALUES (1, " +
                           group_row + ", x'0101', x'" + proposal + "');"));
  // Drops the first refusal's warning, as the whole list is compared below.
  log.clear();
  refused = mls_group_encrypt(alice().store(), group, alice().key_pair, bytes_of("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(e2e_warnings(log), (std::vector<std::string>{"mls error: the group has pending proposals"}));
}

}  // namespace
}  // namespace e2e_test
