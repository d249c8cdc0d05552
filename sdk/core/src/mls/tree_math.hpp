#pragma once

// Array-based left-balanced binary tree arithmetic (RFC 9420 Appendix C). Nodes are indexed
// in-order: leaves at even indices, parents at odd ones.

#include <cstdint>
#include <vector>

namespace vumo::core::mls::tree_math {

std::uint32_t log2(std::uint32_t x);
std::uint32_t level(std::uint32_t node);
std::uint32_t node_width(std::uint32_t leaf_count);
std::uint32_t root(std::uint32_t leaf_count);
std::uint32_t left(std::uint32_t node);   // node must be a parent
std::uint32_t right(std::uint32_t node);  // node must be a parent
std::uint32_t parent(std::uint32_t node, std::uint32_t leaf_count);   // node must not be the root
std::uint32_t sibling(std::uint32_t node, std::uint32_t leaf_count);  // node must not be the root
std::vector<std::uint32_t> direct_path(std::uint32_t node, std::uint32_t leaf_count);
std::vector<std::uint32_t> copath(std::uint32_t node, std::uint32_t leaf_count);
bool is_leaf(std::uint32_t node);
inline std::uint32_t leaf_to_node(std::uint32_t leaf) { return 2 * leaf; }
inline std::uint32_t node_to_leaf(std::uint32_t node) { return node / 2; }
bool in_subtree(std::uint32_t node, std::uint32_t ancestor);
std::uint32_t common_ancestor(std::uint32_t a, std::uint32_t b);

}  // namespace vumo::core::mls::tree_math
