#pragma once

// The proof of work an inbox open carries: SHA3-256 over the data followed by a 64-bit
// little-endian nonce, compared byte by byte with a target.

#include <array>
#include <cstdint>
#include <span>

namespace vumo::core::crypto::pow {

struct Solution {
  std::uint64_t nonce = 0;
  std::array<std::uint8_t, 32> hash{};
};

// The difficulty in force: every bit set, so any hash meets it.
inline constexpr std::array<std::uint8_t, 32> target_in_force = [] {
  std::array<std::uint8_t, 32> target{};
  target.fill(0xFF);
  return target;
}();

// SHA3-256 of `data` followed by `nonce` as 8 little-endian bytes.
std::array<std::uint8_t, 32> hash(std::span<const std::uint8_t> data, std::uint64_t nonce);

// True when every hash byte before the target's first 0xFF byte is at most the target's
// byte at that position.
bool meets_target(std::span<const std::uint8_t, 32> hash, std::span<const std::uint8_t, 32> target);

// With the target in force the first nonce drawn (from the secure random source) is accepted
// and a solution costs one hash.
Solution solve(std::span<const std::uint8_t> data);

}  // namespace vumo::core::crypto::pow
