#pragma once

// Chat messages through vumo.h alone, for the tests of delivery under faults and the peer
// program they run in child processes: building and sending one, and reading back its text
// and sequence.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vumo.h"

namespace vumo::interface::testing {

inline vumo_status send_chat_text(vumo_account* account, const vumo_signing_public_key* group, const std::string& text) {
  vumo_message_content_chat_builder* builder = vumo_message_content_chat_builder_init();
  vumo_message_content* content = nullptr;
  vumo_message_content_chat_builder_message(builder, text.c_str());
  vumo_status status = vumo_message_content_chat_builder_finish(builder, &content);
  vumo_message_content_chat_builder_destroy(builder);
  if (status == STATUS_OK) status = vumo_account_message_send(account, group, content);
  vumo_message_content_destroy(content);
  return status;
}

// The chat text of a message; empty for any other content.
inline std::string chat_text_of(const vumo_message* message) {
  vumo_message_content* content = vumo_message_message_content(message);
  vumo_message_content_chat* chat = nullptr;
  std::string text;
  if (content != nullptr && vumo_message_content_as_chat(content, &chat) == STATUS_OK) {
    text = vumo_message_content_chat_message(chat);
  }
  vumo_message_content_chat_destroy(chat);
  vumo_message_content_destroy(content);
  return text;
}

inline std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

inline std::string hex_of(const std::vector<std::uint8_t>& bytes) { return hex_of(bytes.data(), bytes.size()); }

inline std::vector<std::uint8_t> bytes_of_hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace vumo::interface::testing
