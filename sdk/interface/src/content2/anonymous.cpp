// Anonymous messages: a content carried outside the relay as bytes, text or a QR code.

#include "content2/records.hpp"
#include "records/text_arguments.hpp"

namespace content2 = vumo::interface::content2;
namespace event = vumo::core::event;
using vumo::interface::error_to_status;

extern "C" {

// The new message is built from the content inside the handle; the content handle itself stays
// with the caller and is destroyed separately.
VUMO_EXPORT vumo_anonymous_message* vumo_anonymous_message_init(const vumo_message_content* content) {
  return new vumo_anonymous_message{event::AnonymousMessage(content->content)};
}

// Null when the id is not 20 bytes long, because the caller is told no length and would read that
// many.
VUMO_EXPORT const uint8_t* vumo_anonymous_message_id(const vumo_anonymous_message* message) {
  return vumo::interface::fixed_length(message->message.id(), vumo::core::message::kContentIdSize);
}

VUMO_EXPORT vumo_message_content* vumo_anonymous_message_message_content(const vumo_anonymous_message* message) {
  return content2::content_handle(message->message.content());
}

VUMO_EXPORT vumo_message_flag vumo_anonymous_message_flags(const vumo_anonymous_message* message) {
  return message->message.flags();
}

VUMO_EXPORT void vumo_anonymous_message_set_flags(vumo_anonymous_message* message, vumo_message_flag flags) {
  message->message.set_flags(flags);
}

VUMO_EXPORT bool vumo_anonymous_message_has_flags(const vumo_anonymous_message* message, vumo_message_flag flags) {
  return message->message.has_flags(flags);
}

VUMO_EXPORT vumo_status vumo_anonymous_message_decode(vumo_anonymous_message** out, const uint8_t* bytes, size_t len) {
  // Pointer and length are joined into one range here, so `len` must match the buffer exactly.
  // `out` is written only after decoding has succeeded.
  auto decoded = event::AnonymousMessage::decode({bytes, len});
  if (!decoded) return error_to_status(decoded.error());
  *out = new vumo_anonymous_message{std::move(*decoded)};
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_anonymous_message_decode_from_string(vumo_anonymous_message** out, const char* text) {
  // The text is checked before decoding, so a caller can tell a string that is not UTF-8, which
  // has its own status, from valid text that holds no message.
  const auto view = vumo::interface::utf8_argument(text);
  if (!view) return STATUS_PARAMETER_INVALID_UTF8;
  auto decoded = event::AnonymousMessage::decode_from_string(*view);
  if (!decoded) return error_to_status(decoded.error());
  *out = new vumo_anonymous_message{std::move(*decoded)};
  return STATUS_OK;
}

// Encoding to bytes yields no error, so the status is always OK, unlike in the two text and QR
// variants below.
VUMO_EXPORT vumo_status vumo_anonymous_message_encode(const vumo_anonymous_message* message, vumo_bytes_buffer** out) {
  *out = new vumo_bytes_buffer{message->message.encode()};
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_anonymous_message_encode_as_string(const vumo_anonymous_message* message,
                                                                vumo_string_buffer** out) {
  // The text form can fail, so `out` is assigned only once the text exists. The string is then
  // moved into the buffer.
  auto text = message->message.encode_to_string();
  if (!text) return error_to_status(text.error());
  // Base64 text never holds a NUL byte.
  *out = vumo::interface::string_buffer_from_text(std::move(*text));
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_anonymous_message_encode_as_qr(const vumo_anonymous_message* message, vumo_bytes_buffer** out,
                                                            vumo_qr_code_encoding encoding) {
  // The encoding crosses over by its number, so vumo_qr_code_encoding and QrCodeEncoding must keep
  // equal values for equal meanings.
  auto rendered = message->message.encode_as_qr(static_cast<event::QrCodeEncoding>(encoding));
  // On success the rendered elements are copied into a vumo_bytes, the type that the buffer handle
  // holds.
  if (!rendered) return error_to_status(rendered.error());
  *out = new vumo_bytes_buffer{vumo_bytes(rendered->begin(), rendered->end())};
  return STATUS_OK;
}

// Releases messages from init as well as from both decode functions. Buffers already encoded from
// the message are separate handles and stay valid.
VUMO_EXPORT void vumo_anonymous_message_destroy(vumo_anonymous_message* message) { delete message; }

}  // extern "C"
