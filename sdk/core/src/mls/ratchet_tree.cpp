/*
 * Keeps the group's ratchet tree as one array, leaves at even indices and parents at odd ones, and
 * computes the paths and hashes defined over it. Resolution, the nodes that together cover a
 * subtree, feeds the filtered path and the parent hash check, while tree hashes feed the parent
 * hashes. For a received tree, from_nodes checks only the shape; validate must follow to check
 * signatures, keys, unmerged leaves and parent hashes.
 */
#include "mls/ratchet_tree.hpp"

#include <algorithm>
#include <set>

#include "mls/tree_math.hpp"

namespace vumo::core::mls {
namespace {

template <class T>
bool contains(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

RatchetTree RatchetTree::from_nodes(RatchetTreeNodes input) {
  RatchetTree tree;
  tree.nodes_ = std::move(input.nodes);
  if (tree.nodes_.empty()) fail("empty ratchet tree");
  // A tree with n leaves has 2n - 1 nodes, which is odd.
  if (tree.nodes_.size() % 2 == 0) fail("ratchet tree with an even number of nodes");
  if (!tree.nodes_.back()) fail("ratchet tree ends in a blank node");
  // Pad to a full tree: the leaf count is always a power of two.
  std::uint32_t leaves = 1;
  while (leaves < tree.leaf_count()) leaves *= 2;
  // An input of 5 nodes has 3 leaves, so leaves goes 1, 2, 4 and the array grows to 7 nodes, the
  // new ones blank.
  tree.nodes_.resize(tree_math::node_width(leaves));
  for (std::uint32_t i = 0; i < tree.node_count(); ++i) {
    const auto& n = tree.nodes_[i];
    if (!n) continue;
    // Later code takes odd nodes for parents and even ones for leaves without asking, so a
    // mismatch must be stopped here.
    if (tree_math::is_leaf(i) != (n->leaf() != nullptr)) fail("node of the wrong type at its position");
  }
  return tree;
}

RatchetTreeNodes RatchetTree::to_nodes() const {
  RatchetTreeNodes out;
  out.nodes = nodes_;
  while (!out.nodes.empty() && !out.nodes.back()) out.nodes.pop_back();
  return out;
}

const LeafNode* RatchetTree::leaf(std::uint32_t leaf_index) const {
  auto index = tree_math::leaf_to_node(leaf_index);
  if (index >= nodes_.size() || !nodes_[index]) return nullptr;
  return nodes_[index]->leaf();
}

const ParentNode* RatchetTree::parent(std::uint32_t node_index) const {
  if (node_index >= nodes_.size() || !nodes_[node_index]) return nullptr;
  return nodes_[node_index]->parent();
}

std::optional<std::uint32_t> RatchetTree::find_leaf(const LeafNode& wanted) const {
  for (std::uint32_t i = 0; i < leaf_count(); ++i) {
    const auto* l = leaf(i);
    if (l != nullptr && *l == wanted) return i;
  }
  return std::nullopt;
}

// Existing indices stay valid: going from 4 to 8 leaves, the old root at 3 becomes the left child
// of a new blank root at 7. An empty tree starts with one leaf.
void RatchetTree::extend() {
  auto leaves = std::max<std::uint32_t>(1, leaf_count() * 2);
  nodes_.resize(tree_math::node_width(leaves));
}

// Reuses the leftmost blank leaf before growing. Non-blank ancestors keep their keys and record
// the new leaf as unmerged, because its member does not know their private keys.
std::uint32_t RatchetTree::add_leaf(const LeafNode& new_leaf) {
  std::uint32_t index = 0;
  while (index < leaf_count() && nodes_[tree_math::leaf_to_node(index)]) ++index;
  if (nodes_.empty() || index == leaf_count()) extend();
  auto node_index = tree_math::leaf_to_node(index);
  nodes_[node_index] = Node{new_leaf};
  for (auto p : tree_math::direct_path(node_index, leaf_count())) {
    if (nodes_[p]) std::get<ParentNode>(nodes_[p]->value).unmerged_leaves.push_back(index);
  }
  return index;
}

// The ancestors are cleared too, because the member at this leaf may know their private keys.
void RatchetTree::blank_path(std::uint32_t leaf_index) {
  auto node_index = tree_math::leaf_to_node(leaf_index);
  nodes_.at(node_index).reset();
  for (auto p : tree_math::direct_path(node_index, leaf_count())) nodes_[p].reset();
}

// Node indices whose keys together reach the non-blank leaves under index, left to right. excluded
// holds leaf indices and drops leaves, not parents. Say 4 leaves are filled, nodes 3 and 5 are
// blank and node 1 has leaf 1 unmerged: resolution(3) gives 1, 2, 4, 6.
std::vector<std::uint32_t> RatchetTree::resolution(std::uint32_t index, const std::vector<std::uint32_t>& excluded) const {
  if (tree_math::is_leaf(index)) {
    if (!nodes_[index] || contains(excluded, tree_math::node_to_leaf(index))) return {};
    return {index};
  }
  if (nodes_[index]) {
    std::vector<std::uint32_t> out = {index};
    for (auto l : nodes_[index]->parent()->unmerged_leaves) {
      if (!contains(excluded, l)) out.push_back(tree_math::leaf_to_node(l));
    }
    return out;
  }
  auto out = resolution(tree_math::left(index), excluded);
  auto right = resolution(tree_math::right(index), excluded);
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

std::vector<std::uint32_t> RatchetTree::filtered_direct_path(std::uint32_t leaf_index) const {
  std::vector<std::uint32_t> out;
  auto node_index = tree_math::leaf_to_node(leaf_index);
  auto path = tree_math::direct_path(node_index, leaf_count());
  auto copath = tree_math::copath(node_index, leaf_count());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An empty resolution means there is nobody on that side to encrypt to, so the parent needs no
    // new key.
    if (!resolution(copath[i]).empty()) out.push_back(path[i]);
  }
  return out;
}

Bytes RatchetTree::tree_hash() const { return tree_hash(tree_math::root(leaf_count())); }

// Hashes the subtree as if the leaves in removed were blank, dropping them from unmerged lists as
// well. parent_hash needs this to get the sibling's hash without later additions.
Bytes RatchetTree::tree_hash(std::uint32_t index, const std::vector<std::uint32_t>& removed) const {
  Writer w;
  if (tree_math::is_leaf(index)) {
    auto leaf_index = tree_math::node_to_leaf(index);
    w(std::uint8_t{1});
    w(leaf_index);
    std::optional<LeafNode> leaf_node;
    if (nodes_[index] && !contains(removed, leaf_index)) leaf_node = *nodes_[index]->leaf();
    w(leaf_node);
  } else {
    w(std::uint8_t{2});
    std::optional<ParentNode> parent_node;
    if (nodes_[index]) {
      parent_node = *nodes_[index]->parent();
      std::erase_if(parent_node->unmerged_leaves, [&](std::uint32_t l) { return contains(removed, l); });
    }
    w(parent_node);
    w(tree_hash(tree_math::left(index), removed));
    w(tree_hash(tree_math::right(index), removed));
  }
  return suite::hash(w.out);
}

// Leaves unmerged at the parent are taken out of the sibling's hash, so adding members later does
// not change the result.
Bytes RatchetTree::parent_hash(std::uint32_t parent_index, std::uint32_t sibling_index) const {
  const auto* p = parent(parent_index);
  if (p == nullptr) fail("parent hash of a blank node");
  Writer w;
  w(p->encryption_key);
  w(p->parent_hash);
  w(tree_hash(sibling_index, p->unmerged_leaves));
  return suite::hash(w.out);
}

// Works from the root down, since each hash includes the parent_hash stored just before. The
// filtered path must already hold its new parent nodes. For leaf 0 of a full 4-leaf tree, node 3
// gets the empty hash, node 1 gets parent_hash(3, 5), and parent_hash(1, 2) is returned for the
// leaf itself.
Bytes RatchetTree::set_path_parent_hashes(std::uint32_t leaf_index) {
  auto path = filtered_direct_path(leaf_index);
  auto leaf_node_index = tree_math::leaf_to_node(leaf_index);
  Bytes above;  // the root's parent hash is empty
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    std::get<ParentNode>(nodes_[*it]->value).parent_hash = above;
    // The child of *it on our side is the lowest filtered node below it, or our leaf.
    auto child_on_path = std::next(it) == path.rend() ? leaf_node_index : *std::next(it);
    // With filtered nodes left out, child_on_path may lie deeper than a direct child, so its side
    // is found by subtree.
    std::uint32_t side = tree_math::in_subtree(child_on_path, tree_math::left(*it)) ? tree_math::left(*it)
                                                                                   : tree_math::right(*it);
    auto sibling = side == tree_math::left(*it) ? tree_math::right(*it) : tree_math::left(*it);
    above = parent_hash(*it, sibling);
  }
  return above;
}

// Each non-blank parent needs exactly one node below that links to it by parent hash. Unmerged
// leaves must be checked beforehand, as validate does, because nodes in a resolution are
// dereferenced without a test for blanks.
bool RatchetTree::parent_hashes_valid() const {
  for (std::uint32_t p = 1; p < node_count(); p += 2) {
    const auto* parent_node = parent(p);
    if (parent_node == nullptr) continue;
    int chains = 0;
    for (auto [child, sibling] : {std::pair{tree_math::left(p), tree_math::right(p)},
                                  std::pair{tree_math::right(p), tree_math::left(p)}}) {
      auto expected = parent_hash(p, sibling);
      auto child_resolution = resolution(child);
      std::set<std::uint32_t> unmerged_below;
      for (auto l : parent_node->unmerged_leaves) {
        auto n = tree_math::leaf_to_node(l);
        if (tree_math::in_subtree(n, child)) unmerged_below.insert(n);
      }
      for (auto d : child_resolution) {
        const auto& node_d = nodes_[d];
        const Bytes& d_parent_hash =
            node_d->leaf() ? node_d->leaf()->parent_hash : node_d->parent()->parent_hash;
        if (node_d->leaf() && node_d->leaf()->leaf_node_source != LeafNodeSource::commit) continue;
        if (d_parent_hash != expected) continue;
        std::set<std::uint32_t> rest(child_resolution.begin(), child_resolution.end());
        rest.erase(d);
        // Besides d, the child's resolution may hold just the leaves that p lists as unmerged on
        // that side.
        if (rest == unmerged_below) ++chains;
      }
    }
    if (chains != 1) return false;
  }
  return true;
}

void RatchetTree::validate(ByteView group_id) const {
  if (nodes_.empty()) fail("empty ratchet tree");
  // Shared by leaves and parents, so an encryption key may not occur twice anywhere in the tree.
  std::set<Bytes> encryption_keys;
  std::set<Bytes> signature_keys;
  for (std::uint32_t i = 0; i < leaf_count(); ++i) {
    const auto* l = leaf(i);
    if (l == nullptr) continue;
    if (!l->verify(group_id, i)) fail("leaf node signature does not verify");
    if (!encryption_keys.insert(l->encryption_key).second) fail("duplicate encryption key in the tree");
    if (!signature_keys.insert(l->signature_key).second) fail("duplicate signature key in the tree");
    if (!contains(l->capabilities.cipher_suites, cipher_suite_id)) fail("member does not support the cipher suite");
  }
  for (std::uint32_t p = 1; p < node_count(); p += 2) {
    const auto* parent_node = parent(p);
    if (parent_node == nullptr) continue;
    if (!encryption_keys.insert(parent_node->encryption_key).second) fail("duplicate encryption key in the tree");
    for (auto l : parent_node->unmerged_leaves) {
      auto n = tree_math::leaf_to_node(l);
      // Tested before the walk below, which relies on meeting p on the way up from the leaf.
      if (!tree_math::in_subtree(n, p) || leaf(l) == nullptr) fail("invalid unmerged leaf");
      // A leaf unmerged at a node is unmerged at every non-blank node between them.
      for (auto q : tree_math::direct_path(n, leaf_count())) {
        if (q == p) break;
        const auto* between = parent(q);
        if (between != nullptr && !contains(between->unmerged_leaves, l)) fail("inconsistent unmerged leaves");
      }
    }
  }
  if (!parent_hashes_valid()) fail("parent hashes do not verify");
}

}  // namespace vumo::core::mls
