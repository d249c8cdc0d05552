/*
 * Checks ratchet trees and the TreeKEM operations on them against JSON vectors and against each
 * other. Trees are decoded from hex node lists, then compared by encoding, hash and resolution,
 * damaged on purpose, or extended by an add. The TreeKEM test first rebuilds each member's private
 * keys from path secrets, then applies the recorded update paths, and last generates paths of its
 * own for the other members to follow. Each step works on copies of the tree and the keys, because
 * applying a path changes the tree in place and the next member must start from the state before
 * the commit.
 */
#include <gtest/gtest.h>

#include "mls/ratchet_tree.hpp"
#include "mls/tree_math.hpp"
#include "mls/treekem.hpp"
#include "vector_support.hpp"

namespace vumo::core::mls {
namespace {

using testing::hex;

RatchetTree tree_of(const nlohmann::json& value) { return RatchetTree::from_nodes(decode<RatchetTreeNodes>(hex(value))); }

TEST(MlsRatchetTree, TreeValidationVectors) {
  for (const auto& entry : testing::load_vectors("tree-validation.json")) {
    auto tree = tree_of(entry["tree"]);
    EXPECT_EQ(encode(tree.to_nodes()), hex(entry["tree"]));
    const auto& hashes = entry["tree_hashes"];
    const auto& resolutions = entry["resolutions"];
    ASSERT_EQ(hashes.size(), tree.node_count());
    for (std::uint32_t i = 0; i < tree.node_count(); ++i) {
      EXPECT_EQ(tree.tree_hash(i), hex(hashes[i])) << "node " << i;
      EXPECT_EQ(tree.resolution(i), resolutions[i].get<std::vector<std::uint32_t>>()) << "node " << i;
    }
    EXPECT_NO_THROW(tree.validate(hex(entry["group_id"])));
  }
}

TEST(MlsRatchetTree, TamperedTreesFailValidation) {
  auto entry = testing::load_vectors("tree-validation.json").back();
  auto group_id = hex(entry["group_id"]);
  auto tree = tree_of(entry["tree"]);
  // The untouched tree must pass first, so that the failures below can come only from the change
  // made.
  ASSERT_NO_THROW(tree.validate(group_id));
  EXPECT_THROW(tree.validate(Bytes{1, 2, 3}), Failure) << "leaf signatures bind the group id";

  // Parent nodes have odd indexes (1, 3, 5); blank ones hold no key to change, so the first filled
  // one is used.
  for (std::uint32_t p = 1; p < tree.node_count(); p += 2) {
    if (!tree.node(p)) continue;
    auto changed = tree;
    std::get<ParentNode>(changed.node(p)->value).encryption_key[0] ^= 1;
    EXPECT_THROW(changed.validate(group_id), Failure) << "parent key changed at node " << p;
    break;
  }
}

TEST(MlsRatchetTree, TreeOperationVectorsForAdds) {
  int checked = 0;
  for (const auto& entry : testing::load_vectors("tree-operations.json")) {
    auto tree = tree_of(entry["tree_before"]);
    // Checked before the type filter, so entries with other proposals still test the hash of their
    // starting tree.
    EXPECT_EQ(tree.tree_hash(), hex(entry["tree_hash_before"]));
    auto proposal = decode<Proposal>(hex(entry["proposal"]));
    if (proposal.type() != ProposalType::add) continue;  // the engine only ever applies adds
    tree.add_leaf(std::get<Add>(proposal.value).key_package.leaf_node);
    EXPECT_EQ(encode(tree.to_nodes()), hex(entry["tree_after"]));
    EXPECT_EQ(tree.tree_hash(), hex(entry["tree_hash_after"]));
    ++checked;
  }
  // Without this, a vector file with no add proposals would pass without testing anything.
  EXPECT_GT(checked, 0);
}

// Takes the group id, epoch and confirmed transcript hash from the entry; any other field keeps
// its default.
GroupContext treekem_context(const nlohmann::json& entry) {
  GroupContext context;
  context.group_id = hex(entry["group_id"]);
  context.epoch = entry["epoch"].get<std::uint64_t>();
  context.confirmed_transcript_hash = hex(entry["confirmed_transcript_hash"]);
  return context;
}

TEST(MlsTreeKem, PrivateStateAndUpdatePathVectors) {
  for (const auto& entry : testing::load_vectors("treekem.json")) {
    auto tree = tree_of(entry["ratchet_tree"]);
    auto context = treekem_context(entry);

    // Private state: every given path secret yields the public key in the tree.
    std::map<std::uint32_t, TreePrivateKeys> private_keys;
    for (const auto& leaf : entry["leaves_private"]) {
      auto index = leaf["index"].get<std::uint32_t>();
      auto priv = hex(leaf["encryption_priv"]);
      EXPECT_EQ(hpke::public_key_of(priv), tree.leaf(index)->encryption_key);
      auto& keys = private_keys[index];
      // Private keys are filed by node index, not leaf index: leaf 2 is stored under node 4.
      keys.set(tree_math::leaf_to_node(index), priv);
      for (const auto& ps : leaf["path_secrets"]) {
        auto node = ps["node"].get<std::uint32_t>();
        auto pair = treekem::node_key_pair(hex(ps["path_secret"]));
        EXPECT_EQ(pair.public_key, tree.node(node)->encryption_key()) << "node " << node;
        keys.set(node, pair.private_key);
      }
    }

    for (const auto& update : entry["update_paths"]) {
      auto sender = update["sender"].get<std::uint32_t>();
      auto path = decode<UpdatePath>(hex(update["update_path"]));
      for (auto& [index, keys] : private_keys) {
        // A path is encrypted to the other members, so its sender has nothing to decrypt in it.
        if (index == sender) continue;
        auto receiver_tree = tree;
        auto receiver_keys = keys;
        Bytes path_secret;
        // Receivers may start from different path secrets, depending on where their leaf meets the
        // sender's path, yet all must reach the same commit secret. The path secret comes back
        // through the last argument and is compared with the vector's entry for that leaf.
        auto commit_secret = treekem::apply(receiver_tree, sender, path, context, {}, index, receiver_keys, nullptr,
                                            &path_secret);
        EXPECT_EQ(commit_secret, hex(update["commit_secret"])) << "leaf " << index;
        EXPECT_EQ(path_secret, hex(update["path_secrets"][index])) << "leaf " << index;
        EXPECT_EQ(receiver_tree.tree_hash(), hex(update["tree_hash_after"]));
        EXPECT_TRUE(receiver_tree.parent_hashes_valid());
      }
    }

    // Path generation: each member with private state commits, every other member follows.
    for (const auto& leaf : entry["leaves_private"]) {
      auto committer = leaf["index"].get<std::uint32_t>();
      auto committer_tree = tree;
      auto committer_keys = private_keys[committer];
      // The result is compared with what the receivers derive, not with the vector. The old leaf
      // comes from the unchanged `tree`, while the copy takes the new path.
      auto generated = treekem::generate(committer_tree, committer, *tree.leaf(committer),
                                         hex(leaf["signature_priv"]), context, {}, committer_keys);
      EXPECT_TRUE(committer_tree.parent_hashes_valid());
      // Receivers decode the path from bytes, so its wire encoding is tested as well.
      auto path_bytes = encode(generated.update_path);
      for (auto& [index, keys] : private_keys) {
        if (index == committer) continue;
        auto receiver_tree = tree;
        auto receiver_keys = keys;
        auto commit_secret = treekem::apply(receiver_tree, committer, decode<UpdatePath>(path_bytes), context, {},
                                            index, receiver_keys);
        EXPECT_EQ(commit_secret, generated.commit_secret) << committer << " -> " << index;
        EXPECT_EQ(receiver_tree.tree_hash(), committer_tree.tree_hash());
      }
    }
  }
}

}  // namespace
}  // namespace vumo::core::mls
