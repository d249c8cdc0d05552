// Joins the fixture group from a fuzzed welcome with bob's key package: every malformed
// welcome is refused with an error, and a group that is joined serialises and reloads.
#include <cstdlib>

#include "mls_fixture.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)mls_fuzz::fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mls_fuzz;
  auto joined = Group::join(ByteView(data, size), fixture().bob_bundle, GroupConfig{});
  if (!joined) return 0;
  if (!Group::deserialize(joined->serialize())) std::abort();
  return 0;
}
