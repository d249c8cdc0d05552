#pragma once

// What an account under faults shows of keys, ids and chats as text, through vumo.h alone:
// shared by the tests and the child process they drive.

#include <cstddef>
#include <cstdint>
#include <string>

#include "account_still_chat.hpp"
#include "vumo.h"

namespace vumo::interface::testing {

inline std::string hex_of(const vumo_signing_public_key* key) {
  char text[67] = {};
  vumo_signing_public_key_encode(key, text, 66);
  return text;
}

}  // namespace vumo::interface::testing
