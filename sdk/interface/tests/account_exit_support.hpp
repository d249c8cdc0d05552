#pragma once

// What the tests of how a process ends share.

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace vumo::interface::testing {

// How many times each case is tried: VUMO_EXIT_ROUNDS for a stress run, `otherwise` else.
inline int rounds(int otherwise = 3) {
  const char* given = std::getenv("VUMO_EXIT_ROUNDS");
  const int count = given == nullptr ? 0 : std::atoi(given);
  return count > 0 ? count : otherwise;
}

// A wait status as a report reads it.
inline std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace vumo::interface::testing
