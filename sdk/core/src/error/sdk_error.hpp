#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vumo::core {

// Every variant of the core's single error type, in declaration order. The numeric values are
// positions only: they are never stored or sent, and they are not the C interface's status
// codes (the interface converts with its own table).
enum class SdkErrorKind : std::uint16_t {
#define VUMO_SDK_ERROR(variant, code, status, text) variant,
#include "error/sdk_errors.def"
};

inline constexpr std::size_t sdk_error_kind_count = 232;

// One failure of a core operation. Small and cheap to move; only
// `WebsocketProtocolInboxClosed` owns anything (two byte strings from the relay's error event,
// the addresses of the closed subscription), so copying any other value allocates nothing.
class SdkError {
 public:
  // Implicit so that `return SdkErrorKind::StorageBusy;` and `fail(...)` read naturally.
  // Building `WebsocketProtocolInboxClosed` this way gives it two empty byte strings.
  SdkError(SdkErrorKind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  static SdkError websocket_protocol_inbox_closed(std::vector<std::uint8_t> first,
                                                  std::vector<std::uint8_t> second);

  SdkError(const SdkError& other);
  SdkError& operator=(const SdkError& other);
  SdkError(SdkError&&) noexcept = default;
  SdkError& operator=(SdkError&&) noexcept = default;
  ~SdkError();

  SdkErrorKind kind() const noexcept { return kind_; }

  // The Display form: the variant's fixed text and nothing else (never the byte strings).
  // The reference stays valid for the life of the process.
  const std::string& text() const noexcept;

  // The Debug form: the variant's name, and for `WebsocketProtocolInboxClosed` its byte
  // strings as decimal lists, e.g. "WebsocketProtocolInboxClosed([1, 2], [])".
  std::string name() const;

  // The byte strings of `WebsocketProtocolInboxClosed`; empty for every other variant.
  std::span<const std::uint8_t> inbox_closed_first() const noexcept;
  std::span<const std::uint8_t> inbox_closed_second() const noexcept;

  bool operator==(SdkErrorKind kind) const noexcept { return kind_ == kind; }
  // Equal kinds, and for `WebsocketProtocolInboxClosed` equal byte strings.
  bool operator==(const SdkError& other) const noexcept;

  // The storage variant of an SQLite/SQLCipher result code (primary or extended). Success
  // codes (0, 100, 101) give nothing; codes outside the known set give `StorageUnknown`.
  static std::optional<SdkError> from_sqlite_status(int code) noexcept;

 private:
  struct InboxClosed {
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
  };

  SdkErrorKind kind_;
  std::unique_ptr<InboxClosed> inbox_closed_;
};

// The variant's name alone (no data), for diagnostics and tables.
std::string_view sdk_error_kind_name(SdkErrorKind kind) noexcept;

// Streams the Display text, as a log line would.
std::ostream& operator<<(std::ostream& os, const SdkError& error);
// GoogleTest printers: show the Debug form in failure messages instead of raw bytes.
void PrintTo(const SdkError& error, std::ostream* os);
void PrintTo(SdkErrorKind kind, std::ostream* os);

template <class T>
using Result = std::expected<T, SdkError>;

inline std::unexpected<SdkError> fail(SdkErrorKind kind) { return std::unexpected<SdkError>(kind); }
inline std::unexpected<SdkError> fail(SdkError error) {
  return std::unexpected<SdkError>(std::move(error));
}

}  // namespace vumo::core
