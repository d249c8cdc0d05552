// Anonymous messages arrive as envelope bytes or as URL-safe base64 text (from a link or a QR
// code). Either form must be refused with an error when malformed, never crash; a decoded
// message encodes to an envelope that decodes to the same content and flags.
#include <cstdlib>
#include <string_view>

#include "event/anonymous.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo::core::event;
  (void)AnonymousMessage::decode_from_string(std::string_view(reinterpret_cast<const char*>(data), size));
  auto message = AnonymousMessage::decode(ByteView(data, size));
  if (!message) return 0;
  auto again = AnonymousMessage::decode(message->encode());
  if (!again || again->encode() != message->encode() || again->flags() != message->flags()) std::abort();
  if (auto text = message->encode_to_string()) {
    auto from_text = AnonymousMessage::decode_from_string(*text);
    if (!from_text || from_text->encode() != message->encode()) std::abort();
  }
  return 0;
}
