/*
 * Replaces the keys along one member's path to the root and lets the other members reach the same
 * commit secret. The committer runs generate, which chains path secrets upward and encrypts each
 * to the subtree on the other side of its node; a receiver runs apply, which installs the public
 * keys, opens one ciphertext and hands it to absorb_path_secret to derive the rest. Both sides
 * must build the same tree and group context before encrypting or decrypting, because the encoded
 * context is an input to both.
 */
#include "mls/treekem.hpp"

#include <algorithm>

#include "crypto/primitives.hpp"
#include "mls/tree_math.hpp"

namespace vumo::core::mls {

// The pointer refers into entries, so it must not be kept across set or erase.
const Bytes* TreePrivateKeys::find(std::uint32_t node) const {
  for (const auto& e : entries) {
    if (e.node == node) return &e.private_key;
  }
  return nullptr;
}

// Erasing first keeps at most one key per node, so find cannot return a stale one.
void TreePrivateKeys::set(std::uint32_t node, Bytes private_key) {
  erase(node);
  entries.push_back({node, std::move(private_key)});
}

void TreePrivateKeys::erase(std::uint32_t node) {
  std::erase_if(entries, [&](const Entry& e) { return e.node == node; });
}

namespace treekem {
namespace {

// Picks the child of parent whose subtree does not hold descendant: for parent 3 and descendant 4
// that is 1, for descendant 0 it is 5.
std::uint32_t copath_child(std::uint32_t parent, std::uint32_t descendant) {
  auto l = tree_math::left(parent);
  return tree_math::in_subtree(descendant, l) ? tree_math::right(parent) : l;
}

// The direct path leaves out the leaf itself, so the leaf's own private key stays.
void forget_direct_path(std::uint32_t leaf_index, std::uint32_t leaf_count, TreePrivateKeys& keys) {
  for (auto p : tree_math::direct_path(tree_math::leaf_to_node(leaf_index), leaf_count)) keys.erase(p);
}

}  // namespace

hpke::KeyPair node_key_pair(ByteView path_secret) {
  return hpke::derive_key_pair(suite::derive_secret(path_secret, "node"));
}

GeneratedPath generate(RatchetTree& tree, std::uint32_t leaf_index, const LeafNode& leaf_template,
                       ByteView signature_private_key, GroupContext context,
                       const std::vector<std::uint32_t>& excluded, TreePrivateKeys& keys) {
  auto own_node = tree_math::leaf_to_node(leaf_index);
  auto filtered = tree.filtered_direct_path(leaf_index);
  tree.blank_path(leaf_index);
  forget_direct_path(leaf_index, tree.leaf_count(), keys);

  GeneratedPath out;
  Bytes path_secret = vumo::core::crypto::random_bytes(hash_length);
  // The first node uses the random secret itself and each later one the "path" derivation of the
  // one before. With three nodes the commit secret is thus the third derivation; with none it is
  // derived straight from the random secret.
  for (std::size_t i = 0; i < filtered.size(); ++i) {
    if (i > 0) path_secret = suite::derive_secret(path_secret, "path");
    auto pair = node_key_pair(path_secret);
    tree.node(filtered[i]) = Node{ParentNode{pair.public_key, {}, {}}};
    keys.set(filtered[i], std::move(pair.private_key));
    out.path_secrets.push_back({filtered[i], path_secret});
  }
  out.commit_secret = suite::derive_secret(path_secret, "path");

  auto leaf_keys = hpke::generate_key_pair();
  LeafNode leaf = leaf_template;
  leaf.encryption_key = leaf_keys.public_key;
  leaf.leaf_node_source = LeafNodeSource::commit;
  leaf.lifetime = {};
  // The order matters here: the parent hashes need the new public keys in the tree, the signature
  // needs the leaf's parent hash, and the tree hash below needs the signed leaf in place.
  leaf.parent_hash = tree.set_path_parent_hashes(leaf_index);
  leaf.sign(signature_private_key, context.group_id, leaf_index);
  tree.node(own_node) = Node{leaf};
  keys.set(own_node, std::move(leaf_keys.private_key));

  context.tree_hash = tree.tree_hash();
  auto context_bytes = encode(context);
  out.update_path.leaf_node = std::move(leaf);
  for (const auto& secret : out.path_secrets) {
    UpdatePathNode node;
    node.encryption_key = tree.node(secret.node)->encryption_key();
    // Members below the other child receive this node's secret directly, while those on the
    // committer's side derive it from a lower one. Excluded leaves get no ciphertext, so a node
    // may end up with an empty list.
    for (auto r : tree.resolution(copath_child(secret.node, own_node), excluded)) {
      node.encrypted_path_secret.push_back(suite::encrypt_with_label(tree.node(r)->encryption_key(), "UpdatePathNode",
                                                                     context_bytes, secret.path_secret));
    }
    out.update_path.nodes.push_back(std::move(node));
  }
  out.provisional_context = std::move(context);
  return out;
}

// Derivation runs only upward, so nodes below the given one gain no key. The returned value equals
// the committer's commit secret, since both chains end one step past the top node.
Bytes absorb_path_secret(const RatchetTree& tree, std::uint32_t committer_leaf, std::uint32_t node, Bytes path_secret,
                         TreePrivateKeys& keys) {
  auto filtered = tree.filtered_direct_path(committer_leaf);
  auto start = std::find(filtered.begin(), filtered.end(), node);
  if (start == filtered.end()) fail("path secret for a node off the committer's path");
  for (auto it = start; it != filtered.end(); ++it) {
    if (it != start) path_secret = suite::derive_secret(path_secret, "path");
    auto pair = node_key_pair(path_secret);
    const auto& tree_node = tree.node(*it);
    // Comparing public keys ties the secret to the tree: a wrong secret fails at its first node,
    // before that node's key is stored.
    if (!tree_node || tree_node->encryption_key() != pair.public_key) fail("path secret does not match the tree");
    keys.set(*it, std::move(pair.private_key));
  }
  return suite::derive_secret(path_secret, "path");
}

Bytes apply(RatchetTree& tree, std::uint32_t sender_leaf, const UpdatePath& path, GroupContext context,
            const std::vector<std::uint32_t>& excluded, std::uint32_t own_leaf, TreePrivateKeys& keys,
            GroupContext* provisional_context, Bytes* decrypted_path_secret) {
  if (sender_leaf == own_leaf) fail("cannot apply an own update path as a receiver");
  if (tree.leaf(sender_leaf) == nullptr) fail("update path from a blank leaf");
  const auto& leaf = path.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::commit) fail("update path leaf is not a commit leaf");
  if (!leaf.verify(context.group_id, sender_leaf)) fail("update path leaf signature does not verify");

  auto sender_node = tree_math::leaf_to_node(sender_leaf);
  auto own_node = tree_math::leaf_to_node(own_leaf);
  auto filtered = tree.filtered_direct_path(sender_leaf);
  // This also keeps path.nodes[i] in range in the loop below.
  if (filtered.size() != path.nodes.size()) fail("update path length does not match the tree");

  tree.blank_path(sender_leaf);
  // Drops the keys of ancestors shared with the sender, which the update replaces. Keys lower on
  // the own path remain, and one of them opens the ciphertext.
  forget_direct_path(sender_leaf, tree.leaf_count(), keys);
  for (std::size_t i = 0; i < filtered.size(); ++i) {
    tree.node(filtered[i]) = Node{ParentNode{path.nodes[i].encryption_key, {}, {}}};
  }
  // The hash is recomputed from the received public keys, so a match ties them to the leaf whose
  // signature was verified above.
  if (tree.set_path_parent_hashes(sender_leaf) != leaf.parent_hash) fail("update path parent hash mismatch");
  tree.node(sender_node) = Node{leaf};

  context.tree_hash = tree.tree_hash();
  auto context_bytes = encode(context);

  // The lowest node of the path above us carries the secret we can open.
  std::size_t index = 0;
  while (index < filtered.size() && !tree_math::in_subtree(own_node, filtered[index])) ++index;
  if (index == filtered.size()) fail("own leaf not below the update path");
  auto recipients = tree.resolution(copath_child(filtered[index], sender_node), excluded);
  const auto& ciphertexts = path.nodes[index].encrypted_path_secret;
  if (ciphertexts.size() != recipients.size()) fail("update path node has the wrong number of ciphertexts");
  std::optional<Bytes> path_secret;
  // Ciphertext j belongs to recipient j, so the resolution order and the excluded list must match
  // those the sender used.
  for (std::size_t j = 0; j < recipients.size(); ++j) {
    if (const auto* key = keys.find(recipients[j])) {
      path_secret = suite::decrypt_with_label(*key, "UpdatePathNode", context_bytes, ciphertexts[j]);
      break;
    }
  }
  if (!path_secret) fail("no private key to open the update path");
  // Copied out first, because the next call moves the secret away.
  if (decrypted_path_secret != nullptr) *decrypted_path_secret = *path_secret;
  auto commit_secret = absorb_path_secret(tree, sender_leaf, filtered[index], std::move(*path_secret), keys);
  if (provisional_context != nullptr) *provisional_context = std::move(context);
  return commit_secret;
}

}  // namespace treekem
}  // namespace vumo::core::mls
