#pragma once

// The records behind the handles that the account exports hand out and take. Each owns its
// fields outright; nothing is shared between two records.

#include <cstdint>
#include <string>
#include <vector>

#include "account/callbacks.hpp"
#include "records/values.hpp"
#include "transport/rpc/rpc.hpp"
#include "vumo.h"

struct vumo_reference {
  vumo_bytes id;
};

struct vumo_message {
  vumo::core::account::ReceivedMessage message;
};

struct vumo_commit {
  vumo::core::account::Commit commit;
};

// Never made: proposals are not delivered. Declared so that its destroy has a type to free.
struct vumo_proposal {
  vumo::core::account::Commit proposal;
};

struct vumo_key_package {
  vumo::core::account::KeyPackage key_package;
};

struct vumo_welcome {
  vumo::core::account::Welcome welcome;
};

struct vumo_integrity_request {
  vumo_bytes hash;
};

struct vumo_platform_attestation {
  vumo::core::transport::rpc::Attestation attestation;
};

struct vumo_log_entry {
  std::string text;  // holds no NUL byte, so c_str() is the whole line
  vumo_log_level level;
};

namespace vumo::interface {

// A new buffer holding `text`, or NULL when the text holds a NUL byte and so has no C form.
vumo_string_buffer* string_buffer_from_text(std::string text);

// Overwrites the first byte before the storage goes, so a stale borrowed pointer reads as
// empty text rather than as the old line.
inline void clear_text(std::string& text) {
  if (!text.empty()) text[0] = '\0';
}

}  // namespace vumo::interface
