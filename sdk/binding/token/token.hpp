#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::token {

// An opaque network token: it has no accessors and is only passed on, by its borrowed
// handle, to builders and account operations.
class Token : public internal::Wrapper<vumo_token, vumo_token_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Token newToken(vumo_token* handle) { return Token(internal::adopt, handle); }
inline vumo_token* tokenPtr(const Token& value) { return value.native(); }

}  // namespace vumo::binding::token
