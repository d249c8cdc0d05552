#pragma once

// The account that a peer's key package reaches, and the peer, made the same in the target
// and in the program writing its seeds: both sign with keys from fixed seeds, and the host
// clock stands still at the MLS targets' instant (a key package carries its lifetime), so a
// seed key package is still valid when the target reads it.

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "../mls/mls_fixture.hpp"
#include "keypair/keypair.hpp"
#include "time/ntp.hpp"

namespace keypackage_fuzz {

using Bytes = std::vector<std::uint8_t>;
using vumo::core::keypair::SigningKeyPair;

inline Bytes store_key() { return Bytes(32, 0x6b); }

inline SigningKeyPair key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKeyPair::from_seed(seed);
}

// The account establishing the conversation, the peer whose key package it reads, and a
// second peer, who hands in key packages that are not its own.
inline SigningKeyPair own() { return key_of(0x01); }
inline SigningKeyPair peer() { return key_of(0x02); }
inline SigningKeyPair other() { return key_of(0x03); }

inline void freeze_clock() {
  vumo::core::time::ntp::testing::freeze_system(
      std::chrono::sys_seconds(std::chrono::seconds(mls_fuzz::fixed_now)));
}

}  // namespace keypackage_fuzz
