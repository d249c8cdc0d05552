/*
 * Navigates the tree by bit operations on node indices, with no stored links. The count of
 * trailing one bits is a node's level, and the child, parent, sibling and path functions build on
 * it. The tree is treated as full, so parent can ignore the leaf count.
 */
#include "mls/tree_math.hpp"

namespace vumo::core::mls::tree_math {

std::uint32_t log2(std::uint32_t x) {
  std::uint32_t k = 0;
  while ((x >> k) > 0) ++k;
  return k == 0 ? 0 : k - 1;
}

std::uint32_t level(std::uint32_t node) {
  if ((node & 1) == 0) return 0;
  std::uint32_t k = 0;
  while (((node >> k) & 1) == 1) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t leaf_count) { return leaf_count == 0 ? 0 : 2 * (leaf_count - 1) + 1; }

// For 5 leaves the width is 9 and its log2 is 3, giving root 7.
std::uint32_t root(std::uint32_t leaf_count) { return (1u << log2(node_width(leaf_count))) - 1; }

std::uint32_t left(std::uint32_t node) { return node ^ (1u << (level(node) - 1)); }

std::uint32_t right(std::uint32_t node) { return node ^ (3u << (level(node) - 1)); }

// Sets the lowest zero bit and clears the bit above it: 5 (101) becomes 3 (011).
std::uint32_t parent(std::uint32_t node, std::uint32_t /*leaf_count*/) {
  auto k = level(node);
  auto b = (node >> (k + 1)) & 1;
  return (node | (1u << k)) ^ (b << (k + 1));
}

std::uint32_t sibling(std::uint32_t node, std::uint32_t leaf_count) {
  auto p = parent(node, leaf_count);
  return node < p ? right(p) : left(p);
}

std::vector<std::uint32_t> direct_path(std::uint32_t node, std::uint32_t leaf_count) {
  std::vector<std::uint32_t> path;
  auto r = root(leaf_count);
  while (node != r) {
    node = parent(node, leaf_count);
    path.push_back(node);
  }
  return path;
}

// Ordered bottom up; node 4 among 4 leaves gives 6, 1.
std::vector<std::uint32_t> copath(std::uint32_t node, std::uint32_t leaf_count) {
  auto path = direct_path(node, leaf_count);
  if (path.empty()) return {};
  path.insert(path.begin(), node);
  path.pop_back();
  std::vector<std::uint32_t> out;
  out.reserve(path.size());
  for (auto n : path) out.push_back(sibling(n, leaf_count));
  return out;
}

bool is_leaf(std::uint32_t node) { return (node & 1) == 0; }

bool in_subtree(std::uint32_t node, std::uint32_t ancestor) {
  auto k = level(ancestor);
  return (node >> (k + 1)) == (ancestor >> (k + 1));
}

std::uint32_t common_ancestor(std::uint32_t a, std::uint32_t b) {
  auto la = level(a) + 1;
  auto lb = level(b) + 1;
  if (la <= lb && (a >> lb) == (b >> lb)) return b;
  if (lb <= la && (a >> la) == (b >> la)) return a;
  // Equal inputs returned above, so k ends at 1 or more. For 0 and 4 it ends at 3, giving node 3.
  std::uint32_t k = 0;
  while (a != b) {
    a >>= 1;
    b >>= 1;
    ++k;
  }
  return (a << k) + (1u << (k - 1)) - 1;
}

}  // namespace vumo::core::mls::tree_math
