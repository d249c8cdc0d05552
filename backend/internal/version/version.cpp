/*
 * Turns two build macros into strings that are made once, on the first call, and puts a fixed word
 * in place of an empty one.
 */
#include "internal/version/version.hpp"

namespace zub::version {

namespace {
std::string or_default(const char* built, const char* fallback) {
  std::string text = built;
  return text.empty() ? std::string(fallback) : text;
}
}  // namespace

const std::string& Version() {
  static const std::string text = or_default(CONSOLE_BUILD_VERSION, "dev");
  return text;
}

const std::string& Revision() {
  static const std::string text = or_default(CONSOLE_BUILD_REVISION, "unknown");
  return text;
}

}  // namespace zub::version
