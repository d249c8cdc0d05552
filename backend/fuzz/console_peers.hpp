#pragma once

// The two peers that send the console's message target its inputs, and what the target's
// console database holds for them, known alike to the target and to the program writing its
// seeds: the seeds sign what they present with the peers' keys, so that the console sees a
// presentation held by the sender and answers the login and setup runs the target keeps open.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace console_fuzz {

// The Ed25519 seed of peer 0 or 1, the peer the input's first byte picks.
inline std::array<std::uint8_t, 32> peer_seed(unsigned which) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(static_cast<std::uint8_t>(0x41 + which));
  return seed;
}

// The Ed25519 seed of the root key of peer 1's production or sandbox identity, which the
// target registers on its network at start: each holds the peer's own key, so that what the
// peer says of them can be proven (the production one issues its aliases), and its root key
// is its address.
inline std::array<std::uint8_t, 32> identity_seed(bool sandbox) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(static_cast<std::uint8_t>(sandbox ? 0x51 : 0x50));
  return seed;
}

// The 20-byte id of the pending login that the seeds answer, each byte this value.
inline constexpr std::uint8_t kLoginRequestByte = 0xd1;
// The request id of the open setup run that signing responses answer, each byte this value.
inline constexpr std::uint8_t kSetupRequestByte = 0xd2;
// The bytes the target keeps on its network's object store at start, as an object one byte
// over what an introduction's image may be once encrypted (102,400 bytes and the 16 of the
// tag): an introduction naming it is refused for its image without it being fetched.
inline std::vector<std::uint8_t> oversized_image_object() { return std::vector<std::uint8_t>(102'400 + 16 + 1, 0x5a); }

// The production identity that the inbox address record on file names (64 hex digits after
// the key type); a sandbox introduction's aliases point at it.
inline const std::string kAdministratorDocument = "00" + std::string(64, 'a');

}  // namespace console_fuzz
