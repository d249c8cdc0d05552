#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <vumo.h>

namespace vumo::binding::status {

// The binding's one error: the flat interface's status code with its fixed text, or a plain
// error of the binding's own (a status of 0 then, and IsStatus() false).
class Error {
 public:
  // Plain error: not a status of the flat interface.
  static Error Plain(std::string message) { return Error(0, std::move(message), false); }

  // The code's fixed text, nothing added.
  const std::string& Message() const noexcept { return message_; }
  std::uint32_t Status() const noexcept { return status_; }
  bool IsStatus() const noexcept { return is_status_; }

  friend Error New(std::uint32_t code);

 private:
  Error(std::uint32_t status, std::string message, bool is_status)
      : status_(status), message_(std::move(message)), is_status_(is_status) {}

  std::uint32_t status_;
  std::string message_;
  bool is_status_;
};

// The status error of a non-zero code.
Error New(std::uint32_t code);

}  // namespace vumo::binding::status

namespace vumo::binding {

template <class T>
using Result = std::expected<T, status::Error>;
using Outcome = std::expected<void, status::Error>;

// Status 0 is success; every other code becomes its status error.
inline Outcome check(vumo_status code) {
  if (code == STATUS_OK) return {};
  return std::unexpected(status::New(code));
}

inline std::unexpected<status::Error> failure(vumo_status code) { return std::unexpected(status::New(code)); }

}  // namespace vumo::binding
