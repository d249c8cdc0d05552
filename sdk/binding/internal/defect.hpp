#pragma once

#include <cstdio>
#include <cstdlib>

namespace vumo::binding::internal {

// A broken invariant of the binding (the flat interface refused what it cannot refuse):
// the process stops with the message rather than carry on with a wrong value.
[[noreturn]] inline void defect(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace vumo::binding::internal
