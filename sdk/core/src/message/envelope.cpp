/*
 * Translates between the plain `Message` struct and the protobuf classes generated for it. Both
 * directions copy field by field, so neither result points into the other side's buffers. The
 * attestation is a oneof on the wire and a `kind` plus `credential` pair in the struct, and the
 * two directions must keep that mapping in step.
 */
#include "message/envelope.hpp"

#include "message/envelope.pb.h"
#include "message/wire_check.hpp"

namespace vumo::core::message::proto {

namespace {

std::string as_string(ByteView bytes) { return {bytes.begin(), bytes.end()}; }
Bytes as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

Bytes Message::encode() const {
  wire::Message message;
  message.set_version(version);
  message.set_content_type(content_type);
  message.set_content(as_string(content));
  // An entry of kind None still goes out, with its address alone; a `credential` left in it is not
  // written.
  for (const auto& entry : authorization) {
    wire::Authorization& out = *message.add_authorization();
    out.set_application_address(as_string(entry.application_address));
    if (entry.kind == Authorization::Kind::PlayIntegrity) {
      out.mutable_play_integrity()->set_credential(as_string(entry.credential));
    } else if (entry.kind == Authorization::Kind::DeviceCheck) {
      out.mutable_device_check()->set_credential(as_string(entry.credential));
    }
  }
  message.set_flags(flags);
  // ByteSizeLong also caches the sizes the serializer then relies on, so nothing may change
  // `message` between the two calls.
  Bytes bytes(message.ByteSizeLong());
  message.SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

std::expected<Message, DecodeError> Message::decode(ByteView bytes) {
  wire::Message message;
  if (auto failure = wire_check::parse(message, bytes)) return std::unexpected(DecodeError{std::move(*failure)});
  Message result;
  result.version = message.version();
  result.content_type = message.content_type();
  result.content = as_bytes(message.content());
  result.authorization.reserve(static_cast<std::size_t>(message.authorization_size()));
  for (const auto& entry : message.authorization()) {
    Authorization out;
    out.application_address = as_bytes(entry.application_address());
    switch (entry.authorization_case()) {
      case wire::Authorization::kPlayIntegrity:
        out.kind = Authorization::Kind::PlayIntegrity;
        out.credential = as_bytes(entry.play_integrity().credential());
        break;
      case wire::Authorization::kDeviceCheck:
        out.kind = Authorization::Kind::DeviceCheck;
        out.credential = as_bytes(entry.device_check().credential());
        break;
      // With neither attestation set, the entry is kept as kind None with an empty credential, so
      // the entry count and order match the wire.
      default:
        break;
    }
    result.authorization.push_back(std::move(out));
  }
  result.flags = message.flags();
  return result;
}

}  // namespace vumo::core::message::proto
