/*
 * Turns caller text into an owned string if it is accepted as UTF-8, and wraps core content in a
 * new handle.
 */
#include "content2/records.hpp"
#include "records/text_arguments.hpp"

namespace vumo::interface::content2 {

std::optional<std::string> utf8_text(const char* text) {
  auto view = utf8_argument(text);
  if (!view) return std::nullopt;
  return std::string(*view);
}

vumo_message_content* content_handle(core::message::Content content) {
  return new vumo_message_content{std::move(content)};
}

}  // namespace vumo::interface::content2
