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

const std::uint8_t* response_to_of(const core::message::ResponseHeader& header) {
  return fixed_length(header.response_to, core::message::kContentIdSize);
}

vumo_message_response_status status_of(const core::message::ResponseHeader& header) {
  return static_cast<vumo_message_response_status>(core::message::response_status(header));
}

}  // namespace vumo::interface::content2
