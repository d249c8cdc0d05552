#pragma once

// Picking the signing keys out of a list of key byte strings, one step at a time, so a
// caller can stop early or gather them into whatever container it hands out.

#include <iterator>
#include <optional>

#include "keypair/keypair.hpp"

namespace vumo::core::keypair {

// Advances `position` past the next signing key (longer than 32 bytes, type byte 0) and
// answers a copy of it; every other string on the way is skipped. No value once `end` is
// reached.
template <std::input_iterator Iterator, std::sentinel_for<Iterator> End>
std::optional<Bytes> next_signing_key(Iterator& position, End end) {
  for (; position != end; ++position) {
    const auto& key = *position;
    if (std::size(key) > kPublicKeySize - 1 && *std::begin(key) == static_cast<std::uint8_t>(KeyType::Signing)) {
      Bytes found(std::begin(key), std::end(key));
      ++position;
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace vumo::core::keypair
