// Decrypts fuzzed input into bob's state of the fixture group. The first byte picks the form:
// even, the rest is an MLSMessage as received; odd, the rest is the plaintext of a private
// message that the target seals with alice's next key, so that the parsing of decrypted
// content and the signature check are reached. Whatever decrypts came from alice and cannot
// be decrypted twice.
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
  const Bytes message = (data[0] & 1) != 0 ? seal_as_alice(rest) : Bytes(rest.begin(), rest.end());
  Group bob = *fixture().bob;
  auto received = bob.decrypt(message);
  if (!received) return 0;
  if (received->sender_leaf != fixture().alice->own_leaf()) std::abort();
  if (bob.decrypt(message)) std::abort();
  return 0;
}
