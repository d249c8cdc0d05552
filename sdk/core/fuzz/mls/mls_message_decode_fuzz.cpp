// Decoding an MLSMessage must refuse every malformed input with the engine's failure, never
// crash or read out of bounds; whatever decodes encodes back to bytes that decode the same.
// A key package is also put through the checks a member runs before adding it.
#include <cstdlib>

#include "mls/group.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo::core::mls;
  try {
    const auto message = decode<MlsMessage>(ByteView(data, size));
    const auto bytes = encode(message);
    if (encode(decode<MlsMessage>(bytes)) != bytes) std::abort();
    if (const auto* key_package = std::get_if<KeyPackage>(&message.body)) {
      (void)validate_key_package(*key_package, 1750000000);
      (void)key_package->reference();
    }
  } catch (const Failure&) {
  }
  return 0;
}
