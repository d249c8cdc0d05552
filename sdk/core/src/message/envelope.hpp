#pragma once

// The protobuf envelope of every message content: what the relay carries (encrypted) and
// what an anonymous message is made of.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "message/content.hpp"

namespace vumo::core::message::proto {

// A platform integrity attestation of the content.
struct Authorization {
  enum class Kind : std::uint8_t { None, PlayIntegrity, DeviceCheck };

  Bytes application_address;
  Kind kind = Kind::None;
  // The platform's attestation token; meaningful only when `kind` is not None.
  Bytes credential;

  friend bool operator==(const Authorization&, const Authorization&) = default;
};

// A protobuf decoding failure; `text` names the fault and the (message, field) path.
struct DecodeError {
  std::string text;
};

struct Message {
  // Every writer leaves it 0; readers do not examine it.
  std::int32_t version = 0;
  // The `WireContentType` number as received (any int32).
  std::int32_t content_type = 0;
  Bytes content;
  std::vector<Authorization> authorization;
  std::uint64_t flags = 0;

  // Standard proto3 encoding into one allocation of the exact size.
  Bytes encode() const;
  static std::expected<Message, DecodeError> decode(ByteView bytes);

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace vumo::core::message::proto
