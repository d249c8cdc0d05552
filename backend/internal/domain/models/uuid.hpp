#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zub::models {

// A console row identifier. Stored and sent as 36-character lower-case hyphenated text; the
// all-zero value is "nil" and marks a record that has not been inserted yet.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A new random (version 4) identifier; fails only when the system's random source does.
  static std::expected<Uuid, std::string> random();
  // Accepts the 36-character hyphenated form in either letter case; nothing else.
  static std::optional<Uuid> parse(std::string_view text);

  bool is_nil() const;
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace zub::models
