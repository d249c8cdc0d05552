// Envelope and content decoding must refuse malformed input with an error, never crash or
// read out of bounds. Whatever decodes must encode and decode again to the same content, and
// input the strict pre-check accepts must also parse with the generated code.
#include <cstdlib>

#include "event/anonymous.hpp"
#include "message/codec.hpp"
#include "message/content.pb.h"
#include "message/envelope.hpp"
#include "message/wire_check.hpp"

namespace {

using namespace vumo::core::message;

void check_content(ContentKindCode code, ByteView bytes) {
  auto content = decode_content(code, bytes);
  if (!content) return;
  const Bytes encoded = proto::Content::encode(*content);
  auto again = decode_content(code, encoded);
  if (!again || *again != *content || proto::Content::encode(*again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);

  auto envelope = proto::Message::decode(input);
  if (envelope) {
    auto again = proto::Message::decode(envelope->encode());
    if (!again || *again != *envelope) std::abort();
    check_content(content_kind_code_from_wire(wire_content_type_from_i32_or_unknown(envelope->content_type)),
                  envelope->content);
  }
  (void)vumo::core::event::AnonymousMessage::decode(input);

  // The first byte picks a kind for the rest, so every kind's decoder sees raw input too.
  if (size > 0) {
    const ByteView rest = input.subspan(1);
    check_content(static_cast<ContentKindCode>(2 + data[0] % 14), rest);
    if (!wire_check::check(wire::CredentialPresentationRequest::descriptor(), rest)) {
      wire::CredentialPresentationRequest parsed;
      if (!parsed.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) std::abort();
    }
  }
  return 0;
}
