#pragma once

// What an account under faults shows of keys, ids and chats as text, through vumo.h alone:
// shared by the tests and the child process they drive.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vumo.h"

namespace vumo::interface::testing {

inline std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

inline std::string hex_of(const vumo_signing_public_key* key) {
  char text[67] = {};
  vumo_signing_public_key_encode(key, text, 66);
  return text;
}

// The chat text a message carries; empty for another kind of content.
inline std::string chat_text(const vumo_message* message) {
  vumo_message_content* content = vumo_message_message_content(message);
  vumo_message_content_chat* chat = nullptr;
  std::string text;
  if (content != nullptr && vumo_message_content_as_chat(content, &chat) == STATUS_OK) {
    text = vumo_message_content_chat_message(chat);
    vumo_message_content_chat_destroy(chat);
  }
  vumo_message_content_destroy(content);
  return text;
}

}  // namespace vumo::interface::testing
