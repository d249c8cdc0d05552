#pragma once

// What every content builder and decoder shares: finishing into a Content, the 20-byte rule of
// ResponseTo, and decoding a Content into a kind's record.

#include <algorithm>
#include <cstdint>
#include <span>

#include <vumo.h>

#include "internal/convert.hpp"
#include "message/content.hpp"
#include "status/error.hpp"

namespace vumo::binding::message::internal {

using binding::internal::adopt;

// Finish a builder: a new owning Content, or the status error. The builder is left as it was.
template <class Builder>
Result<Content> finish(Builder* builder, vumo_status (*finishFn)(const Builder*, vumo_message_content**)) {
  vumo_message_content* content = nullptr;
  if (const vumo_status code = finishFn(builder, &content); code != STATUS_OK) return failure(code);
  return newContent(content);
}

// Only an id of exactly 20 bytes is taken; any other length leaves the builder as it was.
template <class Builder>
void responseTo(Builder* builder, std::span<const std::uint8_t> id,
                void (*setter)(Builder*, const std::uint8_t*)) {
  if (id.size() != kMessageIdLength) return;
  std::uint8_t copy[kMessageIdLength];
  std::copy(id.begin(), id.end(), copy);
  setter(builder, copy);
}

// Decode a content as one kind: the kind's owning record, or the status error (115 for a
// content of another kind). The content stays usable.
template <class Record, class Native>
Result<Record> decode(const Content& content, vumo_status (*as)(const vumo_message_content*, Native**)) {
  Native* decoded = nullptr;
  if (const vumo_status code = as(content.native(), &decoded); code != STATUS_OK) return failure(code);
  return Record(adopt, decoded);
}

}  // namespace vumo::binding::message::internal
