#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::identity {

class Operation : public internal::Wrapper<vumo_identity_operation, vumo_identity_operation_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Operation newOperation(vumo_identity_operation* handle) { return Operation(internal::adopt, handle); }
inline vumo_identity_operation* operationPtr(const Operation& value) { return value.native(); }

}  // namespace vumo::binding::identity
