// Decoding must refuse every malformed operation with an error, never crash or read out
// of bounds; whatever decodes must encode and decode again to the same record.
#include <cstdlib>

#include "hashgraph/operation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo::core::hashgraph;
  static const Bytes address = [] {
    Bytes a(33, 0x42);
    a[0] = 0;
    return a;
  }();
  auto op = Operation::decode(address, ByteView(data, size));
  if (!op) return 0;
  auto again = Operation::decode(address, op->encode());
  if (!again || again->operation_bytes != op->operation_bytes || again->signatures != op->signatures ||
      again->actions != op->actions) {
    std::abort();
  }
  return 0;
}
