#pragma once

// The rules the message fuzz target holds every input to, shared with the regression test
// that replays the inputs which once broke one of them:
// - the strict pre-check and the generated parser agree: no message type of the schema is
//   refused by the parser ("invalid message") after the pre-check accepted the bytes;
// - an envelope that decodes encodes and decodes again to the same envelope, and so does
//   content of every kind;
// - anonymous-message decoding refuses or accepts, and nothing in between crashes or reads
//   out of bounds (the sanitizers of the fuzz build see to that part).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/anonymous.hpp"
#include "message/codec.hpp"
#include "message/content.pb.h"
#include "message/envelope.hpp"
#include "message/envelope.pb.h"
#include "message/notification.pb.h"
#include "message/wire_check.hpp"

namespace vumo::core::message::fuzz {

// How the decoders word a refusal by the generated parser.
inline constexpr std::string_view kParserRefused = "invalid message";

// One instance of every message type of the three schema files, made once and reused (a
// parse replaces the whole content).
inline std::vector<std::unique_ptr<google::protobuf::Message>>& schema_messages() {
  static std::vector<std::unique_ptr<google::protobuf::Message>> messages = [] {
    const google::protobuf::FileDescriptor* files[] = {
        wire::Message::descriptor()->file(),
        wire::CredentialPresentationRequest::descriptor()->file(),
        wire::ContentSummaryChatMessage::descriptor()->file(),
    };
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    std::vector<std::unique_ptr<google::protobuf::Message>> made;
    for (const auto* file : files) {
      for (int index = 0; index < file->message_type_count(); ++index) {
        made.emplace_back(factory->GetPrototype(file->message_type(index))->New());
      }
    }
    return made;
  }();
  return messages;
}

// The type is picked by `pick` rather than all tried, which keeps the target fast; the
// coverage feedback leads the search through all of them.
inline std::optional<std::string> parser_agrees(std::size_t pick, ByteView input) {
  auto& messages = schema_messages();
  google::protobuf::Message& message = *messages[pick % messages.size()];
  auto failure = wire_check::parse(message, input);
  if (failure && failure->ends_with(kParserRefused)) {
    return "the generated parser refused what the pre-check accepted as " + message.GetTypeName();
  }
  return std::nullopt;
}

inline std::optional<std::string> content_round_trips(ContentKindCode code, ByteView bytes) {
  auto content = decode_content(code, bytes);
  if (!content) return std::nullopt;
  const Bytes encoded = proto::Content::encode(*content);
  auto again = decode_content(code, encoded);
  if (!again || *again != *content || proto::Content::encode(*again) != encoded) {
    return "content of kind code " + std::to_string(static_cast<int>(code)) + " does not round-trip";
  }
  return std::nullopt;
}

// Absent when `input` keeps every rule; otherwise the rule it broke.
inline std::optional<std::string> broken_rule(ByteView input) {
  auto envelope = proto::Message::decode(input);
  if (!envelope && envelope.error().text.ends_with(kParserRefused)) {
    return "the envelope decoder reported a parser refusal: " + envelope.error().text;
  }
  if (envelope) {
    auto again = proto::Message::decode(envelope->encode());
    if (!again || *again != *envelope) return std::string("the envelope does not round-trip");
    const auto code = content_kind_code_from_wire(wire_content_type_from_i32_or_unknown(envelope->content_type));
    if (auto broken = content_round_trips(code, envelope->content)) return broken;
  }
  (void)event::AnonymousMessage::decode(input);

  // The first byte picks a kind for the rest, so every kind's decoder sees raw input too,
  // and a message type of the schema, so that each meets the pre-check and the parser.
  if (!input.empty()) {
    const auto code = static_cast<ContentKindCode>(2 + input[0] % 14);
    if (auto broken = content_round_trips(code, input.subspan(1))) return broken;
    if (auto broken = parser_agrees(input[0], input.subspan(1))) return broken;
  }
  return std::nullopt;
}

}  // namespace vumo::core::message::fuzz
