/*
 * Turns the argument list into a ParseOutcome and leaves ending the process to the caller.
 * ParseFlags walks the arguments once from the left; an error or a help request returns at once
 * with a fresh outcome, so flags read before it are dropped. Those exits print to standard error
 * first, errors through fail.
 */
#include "flags.hpp"

#include <cstdio>

namespace zub::cmd {

namespace {

void print_usage(const std::string& program) {
  std::fprintf(stderr, "Usage of %s:\n  -version\n    \tPrint version and revision information and exit\n", program.c_str());
}

// Spellings are matched exactly, so "tRue" or an empty text gives false and leaves value
// untouched.
bool parse_bool(const std::string& text, bool& value) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    value = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    value = false;
    return true;
  }
  return false;
}

ParseOutcome fail(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  print_usage(program);
  return ParseOutcome{{}, true, 2};
}

}  // namespace

ParseOutcome ParseFlags(const std::string& program, const std::vector<std::string>& arguments) {
  ParseOutcome outcome;
  for (const std::string& argument : arguments) {
    if (argument.size() < 2 || argument[0] != '-') break;
    std::string name = argument.substr(1);
    if (name[0] == '-') {
      name = name.substr(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    // The name still has at least one character here, so name[0] is valid; "---x" and "-=x" end in
    // this error.
    if (name[0] == '-' || name[0] == '=') return fail(program, "bad flag syntax: " + argument);
    std::string value;
    bool has_value = false;
    // Splits at the first '=': "-version=" counts as having a value, an empty one, which
    // parse_bool rejects.
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    if (name == "version") {
      bool parsed = true;
      if (has_value && !parse_bool(value, parsed)) {
        return fail(program, "invalid boolean value \"" + value + "\" for -version: parse error");
      }
      outcome.flags.version = parsed;
    } else if (name == "h" || name == "help") {
      print_usage(program);
      return ParseOutcome{{}, true, 0};
    } else {
      return fail(program, "flag provided but not defined: -" + name);
    }
  }
  return outcome;
}

}  // namespace zub::cmd
