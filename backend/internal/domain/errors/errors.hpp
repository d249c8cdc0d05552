#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zub::errors {

// A console error: a text in the "context: cause" form plus the identities of the named
// errors it wraps, so callers can ask "is this ErrNotFound?" without comparing texts.
class Error {
 public:
  // A new named error with its own identity.
  explicit Error(std::string text);

  // `cause` wrapped under `context`: the text becomes "<context>: <cause text>".
  static Error Wrap(std::string_view context, const Error& cause);
  // `named` with a detail behind it: the text becomes "<named text><detail>".
  static Error WithDetail(const Error& named, std::string_view detail);

  const std::string& text() const { return text_; }
  // True when this error is `target` or wraps it.
  bool Is(const Error& target) const;

 private:
  Error(std::string text, std::vector<std::uint64_t> identities);
  std::string text_;
  std::vector<std::uint64_t> identities_;
};

}  // namespace zub::errors
