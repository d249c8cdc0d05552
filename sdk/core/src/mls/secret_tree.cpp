/*
 * Derives message keys and nonces for each sender leaf, splitting the tree of secrets only as far
 * as the requested leaf. Sending with next and receiving with take both go through ratchet, which
 * finds or creates the leaf's handshake and application ratchets; the chosen one then advances its
 * hash chain. A secret is overwritten once its successors exist, so the chain cannot be run again
 * for an earlier generation.
 */
#include "mls/secret_tree.hpp"

#include <algorithm>

#include "mls/cipher_suite.hpp"
#include "mls/tree_math.hpp"

namespace vumo::core::mls {

// Key, nonce and successor all come from the current secret, so the three derivations must precede
// the overwrite.
KeyAndNonce SenderRatchet::derive_current() {
  KeyAndNonce out;
  out.generation = next_generation_;
  out.key = suite::derive_tree_secret(secret_, "key", next_generation_, aead_key_length);
  out.nonce = suite::derive_tree_secret(secret_, "nonce", next_generation_, aead_nonce_length);
  auto next_secret = suite::derive_tree_secret(secret_, "secret", next_generation_, hash_length);
  std::fill(secret_.begin(), secret_.end(), 0);
  secret_ = std::move(next_secret);
  if (next_generation_ == UINT32_MAX) fail("sender ratchet exhausted");
  ++next_generation_;
  return out;
}

KeyAndNonce SenderRatchet::next() {
  if (secret_.empty()) fail("sender ratchet not initialised");
  return derive_current();
}

// With 3 as the next generation, a tolerance of 5 and generation 10 requested, 3 to 9 are derived,
// 5 to 9 stay in skipped_, 10 is returned and 11 is next.
KeyAndNonce SenderRatchet::take(std::uint32_t generation, const RatchetLimits& limits) {
  if (secret_.empty()) fail("sender ratchet not initialised");
  if (generation < next_generation_) {
    // A generation already passed can only come from skipped_, and taking it removes it, so a
    // second request fails.
    auto it = std::find_if(skipped_.begin(), skipped_.end(),
                           [&](const KeyAndNonce& k) { return k.generation == generation; });
    if (it == skipped_.end()) fail("generation already used or too old");
    auto out = std::move(*it);
    skipped_.erase(it);
    return out;
  }
  // Checked before the first step, so a refused generation leaves the ratchet unmoved. The
  // subtraction cannot wrap, since smaller generations were handled above.
  if (generation - next_generation_ > limits.maximum_forward_distance) {
    fail("generation too far ahead of the sender ratchet");
  }
  while (next_generation_ < generation) {
    auto skipped = derive_current();
    // Only the newest skipped keys matter for late messages; older ones go at once.
    if (limits.out_of_order_tolerance == 0) continue;
    if (skipped_.size() >= limits.out_of_order_tolerance) skipped_.erase(skipped_.begin());
    skipped_.push_back(std::move(skipped));
  }
  return derive_current();
}

SecretTree::SecretTree(Bytes encryption_secret, std::uint32_t leaf_count) : leaf_count_(leaf_count) {
  secrets_.push_back({tree_math::root(leaf_count), std::move(encryption_secret)});
}

// The returned reference points into ratchets_, so a later call that adds another leaf's entry may
// invalidate it.
SenderRatchet& SecretTree::ratchet(std::uint32_t leaf, RatchetType type) {
  if (leaf >= leaf_count_) fail("sender leaf outside the tree");
  auto existing = std::find_if(ratchets_.begin(), ratchets_.end(), [&](const LeafRatchets& r) { return r.leaf == leaf; });
  if (existing == ratchets_.end()) {
    // Walk down from the lowest ancestor whose secret is still held, splitting each node into
    // its children and erasing it.
    auto target = tree_math::leaf_to_node(leaf);
    auto find = [&](std::uint32_t node) {
      return std::find_if(secrets_.begin(), secrets_.end(), [&](const NodeSecret& n) { return n.node == node; });
    };
    auto path = tree_math::direct_path(target, leaf_count_);
    path.insert(path.begin(), target);
    std::size_t start = 0;
    while (start < path.size() && find(path[start]) == secrets_.end()) ++start;
    if (start == path.size()) fail("secret tree leaf already consumed");
    // With 4 leaves and leaf 2 (node 4) the path is 4, 5, 3. Starting from root 3, the loop splits
    // 3 into 1 and 5, then 5 into 4 and 6, which leaves 1 and 6 for later leaves.
    for (std::size_t i = start; i > 0; --i) {
      auto node = path[i];
      auto it = find(node);
      auto secret = std::move(it->secret);
      secrets_.erase(it);
      auto l = tree_math::left(node);
      auto r = tree_math::right(node);
      secrets_.push_back({l, suite::expand_with_label(secret, "tree", to_bytes("left"), hash_length)});
      secrets_.push_back({r, suite::expand_with_label(secret, "tree", to_bytes("right"), hash_length)});
      std::fill(secret.begin(), secret.end(), 0);
    }
    // Present either because it was held from the start or because the last split pushed it.
    auto it = find(target);
    auto leaf_secret = std::move(it->secret);
    secrets_.erase(it);
    LeafRatchets entry;
    entry.leaf = leaf;
    entry.handshake = SenderRatchet(suite::expand_with_label(leaf_secret, "handshake", {}, hash_length));
    entry.application = SenderRatchet(suite::expand_with_label(leaf_secret, "application", {}, hash_length));
    std::fill(leaf_secret.begin(), leaf_secret.end(), 0);
    ratchets_.push_back(std::move(entry));
    existing = ratchets_.end() - 1;
  }
  return type == RatchetType::handshake ? existing->handshake : existing->application;
}

KeyAndNonce SecretTree::next(std::uint32_t leaf, RatchetType type) { return ratchet(leaf, type).next(); }

KeyAndNonce SecretTree::take(std::uint32_t leaf, RatchetType type, std::uint32_t generation,
                             const RatchetLimits& limits) {
  return ratchet(leaf, type).take(generation, limits);
}

}  // namespace vumo::core::mls
