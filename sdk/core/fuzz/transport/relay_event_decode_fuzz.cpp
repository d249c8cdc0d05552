// Decoding of the frames a relay sends must refuse malformed input with an error, never crash
// or read out of bounds; relay_rules.hpp lists what else every input must keep.
#include <cstdio>
#include <cstdlib>

#include "relay_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto broken = vumo::core::transport::websocket::fuzz::broken_rule({data, size})) {
    std::fprintf(stderr, "broken rule: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
