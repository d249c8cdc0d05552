// Token decoding and the reads of a received token's fields must refuse malformed bytes with
// an error or an absent field, never crash or read out of bounds; a decoded token encodes to
// the bytes it came from.
#include <cstdlib>

#include "token/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo::core::token;
  const ByteView bytes(data, size);
  (void)Token::push_key_bytes(bytes);
  auto token = Token::decode(bytes);
  if (!token) return 0;
  if (token->encode() != Bytes(bytes.begin(), bytes.end())) std::abort();
  if (kind_of_wire_type(data[1]) != token->kind()) std::abort();
  (void)token->flags();
  (void)token->issued();
  (void)token->expires();
  return 0;
}
