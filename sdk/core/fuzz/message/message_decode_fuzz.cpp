// Envelope and content decoding must refuse malformed input with an error, never crash or
// read out of bounds; message_rules.hpp lists what else every input must keep.
#include <cstdio>
#include <cstdlib>

#include "message_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto broken = vumo::core::message::fuzz::broken_rule({data, size})) {
    std::fprintf(stderr, "broken rule: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
