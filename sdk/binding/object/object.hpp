#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::object {

class Object : public internal::Wrapper<vumo_object, vumo_object_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Object newObject(vumo_object* handle) { return Object(internal::adopt, handle); }
inline vumo_object* objectPtr(const Object& value) { return value.native(); }

}  // namespace vumo::binding::object
