/*
 * Checks secret derivation at three levels: the epoch key schedule, the transcript hashes that
 * feed it, and the per-sender ratchets of the secret tree. In the key schedule one epoch's init
 * secret is input to the next, so an early error spreads to later comparisons. The final test
 * needs no vectors: it builds two trees from one secret, one sending and one receiving, and checks
 * which generations the receiver may still read.
 */
#include <gtest/gtest.h>

#include "mls/key_schedule.hpp"
#include "mls/message_protection.hpp"
#include "mls/secret_tree.hpp"
#include "vector_support.hpp"

namespace vumo::core::mls {
namespace {

using testing::hex;

TEST(MlsKeySchedule, MatchesVectors) {
  for (const auto& entry : testing::load_vectors("key-schedule.json")) {
    auto group_id = hex(entry["group_id"]);
    auto init_secret = hex(entry["initial_init_secret"]);
    std::uint64_t epoch = 0;
    for (const auto& e : entry["epochs"]) {
      GroupContext context;
      context.group_id = group_id;
      context.epoch = epoch;
      context.tree_hash = hex(e["tree_hash"]);
      context.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
      // The encoded context is an input to the derivation, so a mismatch here would spoil the
      // comparisons after it; the test stops instead.
      ASSERT_EQ(encode(context), hex(e["group_context"])) << "epoch " << epoch;

      auto s = key_schedule::derive(init_secret, hex(e["commit_secret"]), hex(e["psk_secret"]), context);
      EXPECT_EQ(s.joiner_secret, hex(e["joiner_secret"]));
      EXPECT_EQ(s.welcome_secret, hex(e["welcome_secret"]));
      EXPECT_EQ(s.sender_data_secret, hex(e["sender_data_secret"]));
      EXPECT_EQ(s.encryption_secret, hex(e["encryption_secret"]));
      EXPECT_EQ(s.exporter_secret, hex(e["exporter_secret"]));
      EXPECT_EQ(s.external_secret, hex(e["external_secret"]));
      EXPECT_EQ(s.confirmation_key, hex(e["confirmation_key"]));
      EXPECT_EQ(s.membership_key, hex(e["membership_key"]));
      EXPECT_EQ(s.resumption_psk, hex(e["resumption_psk"]));
      EXPECT_EQ(s.epoch_authenticator, hex(e["epoch_authenticator"]));
      EXPECT_EQ(s.init_secret, hex(e["init_secret"]));
      EXPECT_EQ(key_schedule::external_public_key(s.external_secret), hex(e["external_pub"]));
      const auto& ex = e["exporter"];
      // The vectors use the label's text as given, not its hex decoding.
      EXPECT_EQ(key_schedule::export_secret(s.exporter_secret, ex["label"].get<std::string>(),
                                            hex(ex["context"]), ex["length"].get<std::size_t>()),
                hex(ex["secret"]));
      // Epoch n+1 starts from the init secret derived in epoch n; only the first comes from the
      // vector's initial_init_secret.
      init_secret = s.init_secret;
      ++epoch;
    }
  }
}

TEST(MlsTranscriptHashes, MatchVectors) {
  for (const auto& entry : testing::load_vectors("transcript-hashes.json")) {
    auto content = decode<AuthenticatedContent>(hex(entry["authenticated_content"]));
    ASSERT_EQ(content.content.content_type(), ContentType::commit);
    // The order is fixed: the commit content extends the previous interim hash to the confirmed
    // hash, the tag is a MAC over that, and the tag then extends it to the next interim hash.
    auto confirmed = key_schedule::confirmed_transcript_hash(hex(entry["interim_transcript_hash_before"]), content);
    EXPECT_EQ(confirmed, hex(entry["confirmed_transcript_hash_after"]));
    EXPECT_EQ(key_schedule::confirmation_tag(hex(entry["confirmation_key"]), confirmed), content.auth.confirmation_tag);
    EXPECT_EQ(key_schedule::interim_transcript_hash(confirmed, content.auth.confirmation_tag),
              hex(entry["interim_transcript_hash_after"]));
  }
}

TEST(MlsSecretTree, MatchesVectors) {
  // No limit on jumping ahead, since the vectors may leave gaps between generations. The window of
  // 0 leaves no room to go back, so each leaf's generations must come in rising order.
  const RatchetLimits unlimited{0, UINT32_MAX};
  for (const auto& entry : testing::load_vectors("secret-tree.json")) {
    const auto& sd = entry["sender_data"];
    EXPECT_EQ(protection::sender_data_key(hex(sd["sender_data_secret"]), hex(sd["ciphertext"])), hex(sd["key"]));
    EXPECT_EQ(protection::sender_data_nonce(hex(sd["sender_data_secret"]), hex(sd["ciphertext"])), hex(sd["nonce"]));

    auto leaf_count = static_cast<std::uint32_t>(entry["leaves"].size());
    SecretTree tree(hex(entry["encryption_secret"]), leaf_count);
    for (std::uint32_t leaf = 0; leaf < leaf_count; ++leaf) {
      for (const auto& g : entry["leaves"][leaf]) {
        auto generation = g["generation"].get<std::uint32_t>();
        // The two ratchets of a leaf run separately, so taking a generation from one does not
        // spend it in the other.
        auto app = tree.take(leaf, RatchetType::application, generation, unlimited);
        auto hs = tree.take(leaf, RatchetType::handshake, generation, unlimited);
        EXPECT_EQ(app.key, hex(g["application_key"])) << leaf << "/" << generation;
        EXPECT_EQ(app.nonce, hex(g["application_nonce"]));
        EXPECT_EQ(hs.key, hex(g["handshake_key"]));
        EXPECT_EQ(hs.nonce, hex(g["handshake_nonce"]));
      }
    }
  }
}

TEST(MlsSecretTree, ReceivingRatchetEnforcesWindowAndDeletesUsedKeys) {
  const RatchetLimits limits{2, 10};
  SecretTree sender(Bytes(32, 1), 2);
  SecretTree receiver(Bytes(32, 1), 2);
  std::vector<KeyAndNonce> sent;
  // Generations start at 0, so sent[i] holds the key of generation i, up to 13.
  for (int i = 0; i < 14; ++i) sent.push_back(sender.next(1, RatchetType::application));

  EXPECT_EQ(receiver.take(1, RatchetType::application, 4, limits).key, sent[4].key);
  EXPECT_EQ(receiver.take(1, RatchetType::application, 3, limits).key, sent[3].key) << "late, within the window";
  EXPECT_THROW(receiver.take(1, RatchetType::application, 3, limits), Failure) << "a used key is gone";
  EXPECT_THROW(receiver.take(1, RatchetType::application, 1, limits), Failure) << "older than the window";
  // After generation 4 the next one is 5, and 16 is 11 past that with a limit of 10. Generation 13
  // is 8 past it and passes, although the refusal came in between.
  EXPECT_THROW(receiver.take(1, RatchetType::application, 16, limits), Failure) << "too far ahead";
  EXPECT_EQ(receiver.take(1, RatchetType::application, 13, limits).key, sent[13].key);

  // The state survives serialisation, deletions included.
  auto restored = decode<SecretTree>(encode(receiver));
  EXPECT_THROW(restored.take(1, RatchetType::application, 13, limits), Failure);
  // Generation 12 was skipped by the jump to 13 and kept within the window, and that stored key
  // must come through encoding as well.
  EXPECT_EQ(restored.take(1, RatchetType::application, 12, limits).key, sent[12].key);
  EXPECT_THROW(restored.take(2, RatchetType::application, 0, limits), Failure) << "leaf outside the tree";
}

}  // namespace
}  // namespace vumo::core::mls
