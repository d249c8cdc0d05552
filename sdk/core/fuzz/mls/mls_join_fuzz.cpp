// Joins the fixture group from a fuzzed welcome with bob's key package. The first byte picks
// the form: 0, the rest is a welcome as received; 1, the rest is a GroupInfo sealed into the
// fixture's welcome; 2, the same after alice signs the GroupInfo again. Every malformed
// welcome is refused with an error, and a group that is joined serialises and reloads.
#include <cstdlib>

#include "mls_fixture.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)mls_fuzz::fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mls_fuzz;
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  Bytes welcome;
  switch (data[0] % 3) {
    case 0: welcome.assign(rest.begin(), rest.end()); break;
    case 1: welcome = welcome_with_group_info(rest); break;
    default: welcome = welcome_with_group_info(signed_by_alice(rest)); break;
  }
  auto joined = Group::join(welcome, fixture().bob_bundle, GroupConfig{});
  if (!joined) return 0;
  if (!Group::deserialize(joined->serialize())) std::abort();
  return 0;
}
