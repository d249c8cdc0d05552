#pragma once

#include "error/sdk_error.hpp"
#include "vumo.h"

namespace vumo::interface {

// The one conversion of a core error into the status a caller receives; every exported
// function uses it as its last step. It takes the error by value so that nothing of it
// (not even the byte strings of `WebsocketProtocolInboxClosed`) outlives the call. Never
// gives STATUS_OK or one of the interface's own codes.
vumo_status error_to_status(core::SdkError error) noexcept;

}  // namespace vumo::interface
