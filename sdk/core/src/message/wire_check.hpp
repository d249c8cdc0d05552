#pragma once

// Strict pre-check of protobuf input against a message's schema, for the rules the generated
// parser is lenient about: a known field that arrives with another wire type than declared
// must fail instead of being kept as an unknown field, and a failure must say what went wrong
// and through which (message, field) path. Internal to the message and event modules.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace google::protobuf {
class Descriptor;
class Message;
}

namespace vumo::core::message::wire_check {

inline constexpr int kMaxDepth = 100;

// Absent when the bytes are a well-formed encoding of `descriptor`'s message. Otherwise the
// failure's text: "failed to decode Protobuf message: ", then "Message.field: " for each
// enclosing field from the innermost out, then the fault (for example "buffer underflow").
std::optional<std::string> check(const google::protobuf::Descriptor* descriptor,
                                 std::span<const std::uint8_t> bytes);

// Checks `bytes` as check() does against `message`'s own descriptor and, when they pass,
// parses them into `message` with the generated parser. That parser reads keys and lengths
// of at most five bytes, while the wire format lets every varint take ten, so input with a
// longer key or length is re-encoded with minimal varints first: whatever check() accepts
// parses. Absent on success; otherwise the failure's text, worded as check() words it.
std::optional<std::string> parse(google::protobuf::Message& message, std::span<const std::uint8_t> bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> bytes);

}  // namespace vumo::core::message::wire_check
