/*
 * Exercises the group engine as its callers use it: a creator adds a member by key package, the
 * new member joins from the resulting Welcome, and both then exchange encrypted messages. The
 * first two tests feed vectors to the Welcome path, once step by step and once through
 * Group::join. Most others start from TwoMemberGroup, where a is Alice at leaf 0 and b is Bob at
 * leaf 1, both at epoch 1. Ratchet state changes as messages are sent and read, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "mls/group.hpp"
#include "mls/message_protection.hpp"
#include "mls/tree_math.hpp"
#include "vector_support.hpp"

namespace vumo::core::mls {
namespace {

using testing::hex;

std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

TEST(MlsWelcome, WelcomeVectorsDecryptAndVerify) {
  for (const auto& entry : testing::load_vectors("welcome.json")) {
    auto kp_message = decode<MlsMessage>(hex(entry["key_package"]));
    const auto& kp = std::get<KeyPackage>(kp_message.body);
    auto welcome = std::get<Welcome>(decode<MlsMessage>(hex(entry["welcome"])).body);
    auto reference = kp.reference();
    // A Welcome can hold secrets for several new members; each entry is found by the hash
    // reference of the key package it was made for.
    auto it = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                           [&](const EncryptedGroupSecrets& e) { return e.new_member == reference; });
    ASSERT_NE(it, welcome.secrets.end());
    // The encrypted GroupInfo is passed as the context, which ties these secrets to this very
    // Welcome.
    auto secrets = decode<GroupSecrets>(
        suite::decrypt_with_label(hex(entry["init_priv"]), "Welcome", welcome.encrypted_group_info,
                                  it->encrypted_group_secrets));
    ASSERT_TRUE(secrets.psks.empty());
    // Without pre-shared keys the schedule takes the zero secret in their place, which is why the
    // assertion above must hold first.
    auto welcome_secret = key_schedule::welcome_secret(secrets.joiner_secret, key_schedule::zero_secret());
    auto info = decode<GroupInfo>(suite::aead_open(key_schedule::welcome_key(welcome_secret),
                                                   key_schedule::welcome_nonce(welcome_secret), {},
                                                   welcome.encrypted_group_info));
    EXPECT_TRUE(suite::verify_with_label(hex(entry["signer_pub"]), "GroupInfoTBS", info.to_be_signed(), info.signature));
    // The whole epoch follows from the joiner secret and the group context. Recomputing the
    // confirmation tag shows that this member reached the same epoch as the sender.
    auto epoch = key_schedule::from_joiner_secret(secrets.joiner_secret, key_schedule::zero_secret(), info.group_context);
    EXPECT_EQ(key_schedule::confirmation_tag(epoch.confirmation_key, info.group_context.confirmed_transcript_hash),
              info.confirmation_tag);
  }
}

TEST(MlsWelcome, PassiveClientJoinsFromWelcomeVectors) {
  int joined = 0;
  int skipped = 0;
  for (const auto& entry : testing::load_vectors("passive-client-welcome.json")) {
    if (!entry["external_psks"].empty()) {
      ++skipped;  // pre-shared keys are outside what the engine supports
      continue;
    }
    KeyPackageBundle bundle;
    bundle.key_package = std::get<KeyPackage>(decode<MlsMessage>(hex(entry["key_package"])).body);
    bundle.init_private_key = hex(entry["init_priv"]);
    bundle.encryption_private_key = hex(entry["encryption_priv"]);
    // A null entry leaves this empty, and join must then find the tree inside the Welcome itself.
    std::optional<RatchetTree> tree;
    if (!entry["ratchet_tree"].is_null()) {
      tree = RatchetTree::from_nodes(decode<RatchetTreeNodes>(hex(entry["ratchet_tree"])));
    }
    auto group = Group::join(hex(entry["welcome"]), bundle, GroupConfig{}, tree);
    ASSERT_TRUE(group.has_value()) << group.error().message;
    EXPECT_EQ(group->epoch_authenticator(), hex(entry["initial_epoch_authenticator"]));
    ASSERT_TRUE(entry["epochs"].empty()) << "later epochs would need commit processing";
    ++joined;
  }
  std::printf("passive-client-welcome: %d joined, %d skipped (entries with external pre-shared keys)\n", joined,
              skipped);
  // Guards against a pass in which all entries were skipped.
  EXPECT_GT(joined, 0);
}

struct Member {
  SignatureKeyPair signer = suite::generate_signature_key_pair();
  Credential credential;
  explicit Member(const char* name) { credential.identity = to_bytes(name); }
  // Valid from an hour ago, which tolerates clock differences, until 84 days ahead (7257600 /
  // 86400). It is computed anew at each call, so two calls can differ by a second or more.
  Lifetime lifetime() const { return {now() - 3600, now() + 7257600}; }
};

// Builds the group in the order the protocol needs: Alice creates it at epoch 0, Bob makes a key
// package, Alice's add_member moves her to epoch 1 and yields the Welcome, and Bob joins from
// that. The ASSERT macros need a void function and cannot stand in a constructor, so failures are
// only recorded here and the tests check b before using it.
struct TwoMemberGroup {
  Member alice{"alice"};
  Member bob{"bob"};
  GroupConfig config;
  std::optional<Group> a;
  std::optional<Group> b;
  AddResult added;

  explicit TwoMemberGroup(GroupConfig c = {}) : config(c) {
    auto created = Group::create(Bytes(33, 0x21), alice.credential, alice.signer, default_capabilities(),
                                 alice.lifetime(), config);
    EXPECT_TRUE(created.has_value());
    a = std::move(*created);
    auto bundle = create_key_package(bob.credential, bob.signer, default_capabilities(), bob.lifetime());
    EXPECT_TRUE(bundle.has_value());
    auto result = a->add_member(encode(bundle->key_package), alice.signer, now());
    EXPECT_TRUE(result.has_value()) << result.error().message;
    added = *result;
    auto joined = Group::join(added.welcome, *bundle, config);
    EXPECT_TRUE(joined.has_value()) << joined.error().message;
    b = std::move(*joined);
  }
};

TEST(MlsGroup, TwoMembersExchangeMessagesAcrossSaveAndRestore) {
  TwoMemberGroup g;
  ASSERT_TRUE(g.b.has_value());
  EXPECT_EQ(g.a->epoch(), 1u);
  EXPECT_EQ(g.b->epoch(), 1u);
  EXPECT_EQ(g.b->own_leaf(), 1u);
  EXPECT_EQ(g.a->epoch_authenticator(), g.b->epoch_authenticator());
  // An encoded MLS message opens with a two-byte version (1) and a two-byte wire format: 2 is a
  // private message, 3 a Welcome. So the commit goes out encrypted.
  EXPECT_EQ(Bytes(g.added.commit.begin(), g.added.commit.begin() + 4), (Bytes{0, 1, 0, 2}));
  EXPECT_EQ(Bytes(g.added.welcome.begin(), g.added.welcome.begin() + 4), (Bytes{0, 1, 0, 3}));

  auto m1 = g.a->encrypt(to_bytes("hello bob"), g.alice.signer);
  ASSERT_TRUE(m1.has_value());
  auto r1 = g.b->decrypt(*m1);
  ASSERT_TRUE(r1.has_value()) << r1.error().message;
  EXPECT_EQ(r1->application_data, to_bytes("hello bob"));
  EXPECT_EQ(r1->sender_leaf, 0u);
  EXPECT_EQ(r1->sender_signature_key, g.alice.signer.public_key);
  EXPECT_EQ(r1->sender_credential.identity, to_bytes("alice"));

  auto m2 = g.b->encrypt(to_bytes("hello alice"), g.bob.signer, to_bytes("aad"));
  ASSERT_TRUE(m2.has_value());
  auto r2 = g.a->decrypt(*m2);
  ASSERT_TRUE(r2.has_value()) << r2.error().message;
  EXPECT_EQ(r2->application_data, to_bytes("hello alice"));
  EXPECT_EQ(r2->authenticated_data, to_bytes("aad"));
  EXPECT_EQ(r2->sender_leaf, 1u);

  // Both sides save and restore mid-conversation.
  auto a_restored = Group::deserialize(g.a->serialize());
  auto b_restored = Group::deserialize(g.b->serialize());
  ASSERT_TRUE(a_restored && b_restored);
  EXPECT_EQ(a_restored->serialize(), g.a->serialize());
  // From here the restored copies carry on alone; g.a and g.b stay at the state they had when
  // saved.
  auto m3 = a_restored->encrypt(to_bytes("after restore"), g.alice.signer);
  auto r3 = b_restored->decrypt(*m3);
  ASSERT_TRUE(r3.has_value()) << r3.error().message;
  EXPECT_EQ(r3->application_data, to_bytes("after restore"));
  auto m4 = b_restored->encrypt(to_bytes("back"), g.bob.signer);
  EXPECT_TRUE(a_restored->decrypt(*m4).has_value());

  // A replay is refused: the key was deleted when the message was first read, also in the
  // saved state.
  EXPECT_FALSE(b_restored->decrypt(*m3).has_value());
  EXPECT_FALSE(Group::deserialize(b_restored->serialize())->decrypt(*m3).has_value());
  // An old state from before m1 was read still holds its key: persisting after decryption matters.
  EXPECT_FALSE(g.b->decrypt(*m1).has_value());
}

TEST(MlsGroup, InOrderDecryptionNeverStopsAndOutOfOrderIsBounded) {
  TwoMemberGroup g;
  ASSERT_TRUE(g.b.has_value());
  // More messages than the forward limit tested below, but each is only one step on, so no refusal
  // is due however long the chain grows.
  for (int i = 0; i < 1205; ++i) {
    auto m = g.a->encrypt(to_bytes("n"), g.alice.signer);
    ASSERT_TRUE(m.has_value());
    if (i % 100 == 0) {  // persist now and then, as the store would
      g.b = std::move(*Group::deserialize(g.b->serialize()));
    }
    auto r = g.b->decrypt(*m);
    ASSERT_TRUE(r.has_value()) << "generation " << i << ": " << r.error().message;
  }
  std::vector<Bytes> pending;
  for (int i = 0; i < 8; ++i) pending.push_back(*g.a->encrypt(to_bytes("late"), g.alice.signer));
  // Reading pending[7] first skips seven generations whose keys may be needed later. pending[3] is
  // four behind it and still available, while pending[0] is seven behind and can no longer be
  // read.
  EXPECT_TRUE(g.b->decrypt(pending[7]).has_value());
  EXPECT_TRUE(g.b->decrypt(pending[3]).has_value()) << "within the out-of-order window of 5";
  EXPECT_FALSE(g.b->decrypt(pending[0]).has_value()) << "beyond the window";

  std::vector<Bytes> burst;
  // Bob next expects the generation of burst[0]. The last message is 1001 past that and refused;
  // burst[999] is 999 past and accepted, which also shows that the refusal did not move the
  // ratchet.
  for (int i = 0; i < 1002; ++i) burst.push_back(*g.a->encrypt(to_bytes("x"), g.alice.signer));
  EXPECT_FALSE(g.b->decrypt(burst.back()).has_value()) << "beyond the maximum forward distance";
  EXPECT_TRUE(g.b->decrypt(burst[999]).has_value());
}

TEST(MlsGroup, RefusesForeignOrBrokenInput) {
  TwoMemberGroup g;
  ASSERT_TRUE(g.b.has_value());
  auto message = *g.a->encrypt(to_bytes("x"), g.alice.signer);

  EXPECT_FALSE(g.b->decrypt(Bytes{}).has_value());
  EXPECT_FALSE(g.b->decrypt(g.added.welcome).has_value()) << "not a private message";
  EXPECT_FALSE(g.b->decrypt(g.added.commit).has_value()) << "old epoch, and a handshake message";
  EXPECT_FALSE(g.a->decrypt(message).has_value()) << "own message";
  auto tampered = message;
  tampered.back() ^= 1;
  EXPECT_FALSE(g.b->decrypt(tampered).has_value());
  EXPECT_TRUE(g.b->decrypt(message).has_value()) << "the tampered copy did not burn the key";

  // Alice cannot sign as Bob.
  EXPECT_FALSE(g.a->encrypt(to_bytes("x"), g.bob.signer).has_value());
  EXPECT_FALSE(Group::deserialize(Bytes{0, 2}).has_value());
  EXPECT_FALSE(Group::deserialize(Bytes{}).has_value());
}

// Any member can derive every sender's ratchet of the epoch, so it can make content that
// decrypts as coming from another member; only the signature tells. Such a message must not
// consume the key that the real sender's message at that generation needs.
TEST(MlsGroup, ForgedSenderWithBadSignatureDoesNotAdvanceTheRatchet) {
  TwoMemberGroup g;
  ASSERT_TRUE(g.b.has_value());
  // A copy with Alice's application ratchet at its start, so forgeries keep using generation 0
  // even after she sends.
  const GroupState alice_state = g.a->state();  // before Alice sends anything

  // Makes a message that decrypts properly as coming from claimed_leaf; whether its signature
  // verifies depends on the signer passed in. The secrets are copied on each call, so every
  // forgery starts again at the same generation.
  auto forge = [&](std::uint32_t claimed_leaf, const SignatureKeyPair& signer) {
    AuthenticatedContent content;
    content.wire_format = WireFormat::private_message;
    content.content.group_id = alice_state.context.group_id;
    content.content.epoch = alice_state.context.epoch;
    content.content.sender = {SenderType::member, claimed_leaf};
    content.content.body = to_bytes("forged");
    content.sign(signer.private_key, alice_state.context);
    auto secrets = alice_state.message_secrets;  // what a third member would derive as well
    auto message = protection::encrypt(content, secrets, alice_state.epoch_secrets.sender_data_secret, 0);
    return encode(MlsMessage{protocol_version_mls10, std::move(message)});
  };

  auto before = g.b->serialize();
  auto forged = forge(0, g.bob.signer);  // claims Alice's leaf, signed with another key
  auto refused = g.b->decrypt(forged);
  ASSERT_FALSE(refused.has_value());
  // The exact message proves that decryption succeeded and the signature check made the refusal; a
  // refusal at an earlier step would not test the ratchet.
  EXPECT_EQ(refused.error().message, "message signature does not verify");
  EXPECT_EQ(g.b->serialize(), before) << "a refused message leaves the state as it was";

  auto genuine = g.a->encrypt(to_bytes("real"), g.alice.signer);  // the same generation 0
  ASSERT_TRUE(genuine.has_value());
  auto received = g.b->decrypt(*genuine);
  ASSERT_TRUE(received.has_value()) << received.error().message;
  EXPECT_EQ(received->application_data, to_bytes("real"));

  // Generation 0 is spent now, by the genuine message only.
  EXPECT_FALSE(g.b->decrypt(forge(0, g.alice.signer)).has_value());
}

TEST(MlsGroup, KeyPackageValidation) {
  Member carol("carol");
  auto bundle = create_key_package(carol.credential, carol.signer, default_capabilities(), carol.lifetime());
  ASSERT_TRUE(bundle.has_value());
  auto bytes = encode(bundle->key_package);
  auto kp = decode<KeyPackage>(bytes);
  EXPECT_TRUE(validate_key_package(kp, now()).has_value());
  EXPECT_EQ(kp.reference(), suite::ref_hash("MLS 1.0 KeyPackage Reference", bytes));

  struct Case {
    const char* name;
    void (*mutate)(KeyPackage&);
  };
  const Case cases[] = {
      {"signature", [](KeyPackage& k) { k.signature[0] ^= 1; }},
      {"leaf signature", [](KeyPackage& k) { k.leaf_node.signature[0] ^= 1; }},
      {"cipher suite", [](KeyPackage& k) { k.cipher_suite = 3; }},
      {"version", [](KeyPackage& k) { k.version = 2; }},
      {"init key reused", [](KeyPackage& k) { k.init_key = k.leaf_node.encryption_key; }},
  };
  // Each case starts from the valid package, so a single change must be enough for refusal.
  for (const auto& c : cases) {
    auto changed = kp;
    c.mutate(changed);
    EXPECT_FALSE(validate_key_package(changed, now()).has_value()) << c.name;
  }
  // lifetime() is computed again here, later than for the bundle, so ten seconds past its end lies
  // beyond the package's own expiry.
  EXPECT_FALSE(validate_key_package(kp, carol.lifetime().not_after + 10).has_value()) << "expired";

  auto group = Group::create(Bytes(33, 1), carol.credential, carol.signer, default_capabilities(), carol.lifetime(), {});
  ASSERT_TRUE(group.has_value());
  EXPECT_FALSE(group->add_member(Bytes{0, 1, 0}, carol.signer, now()).has_value()) << "truncated";
  // The package carries the signature key that already sits at Carol's own leaf.
  EXPECT_FALSE(group->add_member(bytes, carol.signer, now()).has_value()) << "own key package again";
  EXPECT_EQ(group->epoch(), 0u) << "a failed add leaves the group as it was";
}

}  // namespace
}  // namespace vumo::core::mls
