#pragma once

#include "crypto/object_encryption.hpp"
#include "records/values.hpp"

namespace vumo::interface::object {

// The one way an object leaves the interface: takes the value over and caches its mime type
// as a C text. NULL (the value freed) when the mime type holds a NUL byte.
vumo_object* into_handle(core::crypto::aead::Object value);

}  // namespace vumo::interface::object
