#pragma once

#include <string>
#include <vector>

namespace zub::cmd {

struct Flags {
  bool version = false;
};

// What parsing decided: run with the flags, or end the process with `exit_code` after the
// parser has written its message.
struct ParseOutcome {
  Flags flags;
  bool exit = false;
  int exit_code = 0;
};

// The command line in the usual single-dash form: "-version", "--version", "-version=true";
// "-h"/"-help" print the usage (status 0); an unknown flag prints an error and the usage to
// standard error (status 2). Parsing stops at the first non-flag argument or after "--".
ParseOutcome ParseFlags(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace zub::cmd
