#pragma once

// The relay's body tables and the message envelope as a peer sends them, built with nothing
// but the core: shared by the account tests and the inbox fuzz target, which has no test
// framework.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "transport/relay_generated.h"

namespace relay_bodies {

using Bytes = std::vector<std::uint8_t>;
namespace message = vumo::core::message;

inline Bytes finished(flatbuffers::FlatBufferBuilder& builder) {
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

inline Bytes message_body(const Bytes& mls_message) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(vumo::relay::CreateMessageBody(builder, builder.CreateVector(mls_message)));
  return finished(builder);
}

// The envelope of a content, as message sending makes it.
inline Bytes envelope_of(const message::Content& content, std::vector<message::proto::Authorization> authorization = {}) {
  message::proto::Message envelope;
  envelope.content_type = message::wire_content_type_of(content);
  envelope.content = message::proto::Content::encode(content);
  envelope.authorization = std::move(authorization);
  return envelope.encode();
}

inline message::Chat chat(const std::string& text) {
  message::Chat made;
  made.header.id = Bytes(20, 0x42);
  made.header.issued = 1'700'000'000;
  made.message = text;
  return made;
}

}  // namespace relay_bodies
