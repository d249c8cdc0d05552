#pragma once

// The copy of a message content parameter value that the verification parameter accessors
// and builders hand out or keep.

#include "records/values.hpp"

namespace vumo::interface {

// A new value of the same kind that shares no storage with `value`: byte strings, texts and
// the lists of the array kinds are copied element by element, so releasing either value
// leaves the other whole.
inline vumo_message_content_parameter_value* clone_ParameterValue(const vumo_message_content_parameter_value& value) {
  return new vumo_message_content_parameter_value{value.value};
}

}  // namespace vumo::interface
