/*
 * Builds a status error from a code and its fixed text.
 */
#include "status/error.hpp"

namespace vumo::binding::status {

Error New(std::uint32_t code) {
  const char* text = vumo_status_message(code);
  // A std::string must not be constructed from a null pointer, so a code without text gets an
  // empty message.
  return Error(code, text != nullptr ? text : "", true);
}

}  // namespace vumo::binding::status
