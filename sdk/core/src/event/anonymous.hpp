#pragma once

// A message content carried outside the relay: as envelope bytes, as URL-safe base64 text or
// as a QR code. It has no sender, recipient or signature of its own.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/sdk_error.hpp"
#include "event/qr.hpp"
#include "message/content.hpp"

namespace vumo::core::event {

using message::ByteView;
using message::Bytes;

class AnonymousMessage {
 public:
  // Takes the content's header id; flags start at 0.
  explicit AnonymousMessage(message::Content content);

  ByteView id() const { return id_; }
  const message::Content& content() const { return content_; }
  std::uint64_t flags() const { return flags_; }
  void set_flags(std::uint64_t flags) { flags_ = flags; }
  // True when every bit of `mask` is set (a mask of 0 gives true).
  bool has_flags(std::uint64_t mask) const { return (flags_ & mask) == mask; }

  // The envelope: content type, content and flags; no version, no attestations.
  Bytes encode() const;
  // URL-safe base64 of `encode` without padding. MessageContentNotSupported unless the
  // content is a discovery request.
  Result<std::string> encode_to_string() const;
  // MessageContentNotSupported unless the content is a discovery request;
  // MessageEncodingInvalid when the envelope does not fit a QR code.
  Result<std::string> encode_as_qr(QrCodeEncoding encoding) const;

  // MessageEncodingInvalid (logged) for bytes that are not an envelope; otherwise the
  // content decoder's errors, MessageContentUnknown for a content type naming no kind.
  static Result<AnonymousMessage> decode(ByteView bytes);
  // Accepts the text with or without "=" padding; anything else that is not URL-safe
  // base64 is MessageEncodingInvalid (logged).
  static Result<AnonymousMessage> decode_from_string(std::string_view text);

 private:
  Bytes id_;
  message::Content content_;
  std::uint64_t flags_ = 0;
};

}  // namespace vumo::core::event
