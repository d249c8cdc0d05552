#pragma once

// The ratchet tree (RFC 9420 §4, §7): node storage, resolutions, tree hashes, parent hashes
// and the checks a joiner runs on a tree it is given.

#include <optional>
#include <vector>

#include "mls/messages.hpp"

namespace vumo::core::mls {

class RatchetTree {
 public:
  RatchetTree() = default;
  // From the ratchet_tree extension form, whose trailing blank nodes are omitted.
  static RatchetTree from_nodes(RatchetTreeNodes nodes);
  RatchetTreeNodes to_nodes() const;

  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  const std::optional<Node>& node(std::uint32_t index) const { return nodes_.at(index); }
  std::optional<Node>& node(std::uint32_t index) { return nodes_.at(index); }
  const LeafNode* leaf(std::uint32_t leaf_index) const;
  const ParentNode* parent(std::uint32_t node_index) const;
  std::optional<std::uint32_t> find_leaf(const LeafNode& leaf) const;

  // Puts a new member in the leftmost blank leaf (extending the tree when there is none) and
  // records it as unmerged in the parents above it.
  std::uint32_t add_leaf(const LeafNode& leaf);
  void blank_path(std::uint32_t leaf_index);

  // Resolution of a node; leaves in `excluded` count as blank.
  std::vector<std::uint32_t> resolution(std::uint32_t node_index, const std::vector<std::uint32_t>& excluded = {}) const;
  std::vector<std::uint32_t> filtered_direct_path(std::uint32_t leaf_index) const;

  Bytes tree_hash() const;
  // Tree hash of a subtree with the given leaves removed (blank and dropped from unmerged
  // lists): the "original sibling tree hash" of parent hashing.
  Bytes tree_hash(std::uint32_t node_index, const std::vector<std::uint32_t>& removed_leaves = {}) const;
  // Parent hash of `parent_index` as seen from the child whose sibling is `sibling_index`.
  Bytes parent_hash(std::uint32_t parent_index, std::uint32_t sibling_index) const;
  // Fills the parent_hash fields of the leaf's filtered direct path top-down; returns the
  // value the leaf itself must carry.
  Bytes set_path_parent_hashes(std::uint32_t leaf_index);

  bool parent_hashes_valid() const;
  // Every check a joiner makes on a received tree: structure, parent hashes, leaf signatures,
  // unique keys, unmerged-leaf consistency. Throws Failure.
  void validate(ByteView group_id) const;

  template <class S>
  void fields(S& s) {
    s(nodes_);
  }

 private:
  void extend();
  std::vector<std::optional<Node>> nodes_;
};

}  // namespace vumo::core::mls
