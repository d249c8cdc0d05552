/*
 * Searches for a nonce whose hash with the data meets the target, counting up from a random start
 * until one does.
 */
#include "crypto/pow.hpp"

#include <vector>

#include "crypto/primitives.hpp"

namespace vumo::core::crypto::pow {

std::array<std::uint8_t, 32> hash(std::span<const std::uint8_t> data, std::uint64_t nonce) {
  std::vector<std::uint8_t> buffer(data.begin(), data.end());
  for (int i = 0; i < 8; ++i) buffer.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  return sha3_256(buffer);
}

bool meets_target(std::span<const std::uint8_t, 32> hash, std::span<const std::uint8_t, 32> target) {
  // Each byte is bounded on its own, not as part of one large number: a hash starting 04 09 fails
  // a target starting 05 08, though it is numerically smaller.
  for (std::size_t i = 0; i < target.size() && target[i] != 0xFF; ++i) {
    if (hash[i] > target[i]) return false;
  }
  return true;
}

Solution solve(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 8> start{};
  random_fill(start);
  std::uint64_t nonce = 0;
  for (int i = 0; i < 8; ++i) nonce |= static_cast<std::uint64_t>(start[i]) << (8 * i);
  for (;;) {
    auto digest = hash(data, nonce);
    if (meets_target(digest, target_in_force)) return {nonce, digest};
    ++nonce;  // wraps at 2^64
  }
}

}  // namespace vumo::core::crypto::pow
