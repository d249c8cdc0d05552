/*
 * Checks the index arithmetic of array-stored ratchet trees, first node by node against the shared
 * JSON vectors, then on hand-worked cases in small trees.
 */
#include <gtest/gtest.h>

#include "mls/tree_math.hpp"
#include "vector_support.hpp"

namespace vumo::core::mls {
namespace {

TEST(MlsTreeMath, MatchesVectors) {
  for (const auto& entry : testing::load_vectors("tree-math.json")) {
    auto leaves = entry["n_leaves"].get<std::uint32_t>();
    ASSERT_EQ(tree_math::node_width(leaves), entry["n_nodes"].get<std::uint32_t>());
    ASSERT_EQ(tree_math::root(leaves), entry["root"].get<std::uint32_t>());
    auto width = tree_math::node_width(leaves);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& l = entry["left"][x];
      const auto& r = entry["right"][x];
      const auto& p = entry["parent"][x];
      const auto& s = entry["sibling"][x];
      if (l.is_null()) {
        EXPECT_TRUE(tree_math::is_leaf(x));
      } else {
        EXPECT_EQ(tree_math::left(x), l.get<std::uint32_t>()) << x;
        EXPECT_EQ(tree_math::right(x), r.get<std::uint32_t>()) << x;
      }
      // The sibling is read only where a parent is given; a node without a parent must be the
      // root.
      if (!p.is_null()) {
        EXPECT_EQ(tree_math::parent(x, leaves), p.get<std::uint32_t>()) << x;
        EXPECT_EQ(tree_math::sibling(x, leaves), s.get<std::uint32_t>()) << x;
      } else {
        EXPECT_EQ(x, tree_math::root(leaves));
      }
    }
  }
}

TEST(MlsTreeMath, PathsAndAncestors) {
  // Eight leaves: root 7; leaf 2 is node 4, whose direct path is 5, 3, 7.
  EXPECT_EQ(tree_math::direct_path(4, 8), (std::vector<std::uint32_t>{5, 3, 7}));
  // Each entry is the sibling of the path node one step lower: 6 of 4, 1 of 5, 11 of 3.
  EXPECT_EQ(tree_math::copath(4, 8), (std::vector<std::uint32_t>{6, 1, 11}));
  EXPECT_EQ(tree_math::common_ancestor(0, 2), 1u);
  EXPECT_EQ(tree_math::common_ancestor(0, 14), 7u);
  EXPECT_EQ(tree_math::common_ancestor(4, 6), 5u);
  // Node 3 covers nodes 0 to 6, so 8, to the right of root 7, lies outside.
  EXPECT_TRUE(tree_math::in_subtree(6, 3));
  EXPECT_FALSE(tree_math::in_subtree(8, 3));
  // A lone leaf is itself the root, with nothing above it.
  EXPECT_TRUE(tree_math::direct_path(0, 1).empty());
}

}  // namespace
}  // namespace vumo::core::mls
