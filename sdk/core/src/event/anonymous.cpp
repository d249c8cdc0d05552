/*
 * Converts an anonymous message to protobuf envelope bytes and back, with base64url text and QR
 * rendering layered on the byte form. The text and QR outputs are limited to discovery requests,
 * while the byte form and both decoders do not check for that kind. Text decoding strips padding,
 * decodes the symbols and hands the bytes to the byte decoder. Malformed base64 or a malformed
 * envelope is logged and reported as MessageEncodingInvalid; a content error is passed on
 * unchanged.
 */
#include "event/anonymous.hpp"

#include <string>

#include "encoding/base64.hpp"
#include "log/log.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"

namespace vumo::core::event {

namespace {

constexpr std::string_view kLogTarget = "vumo_sdk::event::anonymous";

bool is_url_safe_symbol(char symbol) {
  return (symbol >= 'A' && symbol <= 'Z') || (symbol >= 'a' && symbol <= 'z') || (symbol >= '0' && symbol <= '9') ||
         symbol == '-' || symbol == '_';
}

// Canonical padding only: one "=" after three symbols or two after two, ending the text.
std::string_view strip_padding(std::string_view text) {
  // Text of another length keeps its '=' and the strict decoder then refuses it: "QQ" and "QQ=="
  // both decode, "QQ=" does not.
  if (text.size() % 4 != 0) return text;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return text.substr(0, text.size() - padding);
}

// Why the shared strict decoder refused `text` (already stripped of padding), in the words
// the log line uses. The decoding itself is always the shared codec's.
std::string describe_base64_fault(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    if (!is_url_safe_symbol(text[offset])) {
      return "Invalid byte " + std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
             std::to_string(offset) + ".";
    }
  }
  const std::size_t remainder = text.size() % 4;
  if (remainder == 1) return "Encoded text cannot have a 6-bit remainder.";
  // Only non-zero trailing bits remain as the cause, and the text is not empty, since empty text
  // decodes, so the subtraction cannot wrap. "QR" is reported as symbol 82 at offset 1.
  const std::size_t offset = text.size() - 1;
  return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
         std::to_string(offset) + ".";
}

bool is_discovery_request(const message::Content& content) {
  return content.kind() == message::ContentKind::DiscoveryRequest;
}

}  // namespace

// The id is copied out of the parameter before the parameter is moved from. Members are
// initialised in declaration order, so id_ must stay declared ahead of content_.
AnonymousMessage::AnonymousMessage(message::Content content)
    : id_(content.id().begin(), content.id().end()), content_(std::move(content)) {}

Bytes AnonymousMessage::encode() const {
  message::proto::Message envelope;
  envelope.content_type = message::wire_content_type_of(content_);
  envelope.content = message::proto::Content::encode(content_);
  envelope.flags = flags_;
  return envelope.encode();
}

Result<std::string> AnonymousMessage::encode_to_string() const {
  if (!is_discovery_request(content_)) return fail(SdkErrorKind::MessageContentNotSupported);
  return encoding::base64url_encode(encode());
}

Result<std::string> AnonymousMessage::encode_as_qr(QrCodeEncoding encoding) const {
  if (!is_discovery_request(content_)) return fail(SdkErrorKind::MessageContentNotSupported);
  // The symbol holds the raw envelope bytes, not the base64url text, so scanned data belongs in
  // decode rather than decode_from_string.
  const auto symbol = make_qr_symbol(encode());
  if (!symbol) return fail(SdkErrorKind::MessageEncodingInvalid);
  return encoding == QrCodeEncoding::Unicode ? render_qr_unicode(*symbol) : render_qr_svg(*symbol);
}

Result<AnonymousMessage> AnonymousMessage::decode(ByteView bytes) {
  auto envelope = message::proto::Message::decode(bytes);
  if (!envelope) {
    log::write(log::Level::Warn, kLogTarget, "received invalid protobuf message: " + envelope.error().text);
    return fail(SdkErrorKind::MessageEncodingInvalid);
  }
  const auto code = message::content_kind_code_from_wire(
      message::wire_content_type_from_i32_or_unknown(envelope->content_type));
  auto content = message::decode_content(code, envelope->content);
  if (!content) return fail(std::move(content.error()));
  AnonymousMessage result(std::move(*content));
  // The constructor takes only the content, so the flags are carried over separately; without this
  // a decoded message would lose them when encoded again.
  result.flags_ = envelope->flags;
  return result;
}

Result<AnonymousMessage> AnonymousMessage::decode_from_string(std::string_view text) {
  const std::string_view symbols = strip_padding(text);
  auto bytes = encoding::base64url_decode(symbols);
  if (!bytes) {
    log::write(log::Level::Warn, kLogTarget, "received invalid base64 message: " + describe_base64_fault(symbols));
    return fail(SdkErrorKind::MessageEncodingInvalid);
  }
  return decode(*bytes);
}

}  // namespace vumo::core::event
