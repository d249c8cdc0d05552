/*
 * Implements the core's error value, whose kind is an index into name and text tables. The tables
 * and the variant count are generated from one data file, included repeatedly under different
 * definitions of the same macro, so they share the enum's order. Lookups pass through a bounds
 * check that maps an impossible kind to the catch-all. Only the closed-inbox error carries a heap
 * payload, which copying, comparing and the Debug name have to handle.
 */
#include "error/sdk_error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace vumo::core {

namespace {

// Expands each data file entry to its variant name as a string. The macro is defined anew before
// every inclusion, which needs the data file to undefine it at its end.
constexpr std::array<std::string_view, sdk_error_kind_count> kNames = {
#define VUMO_SDK_ERROR(variant, code, status, text) #variant,
#include "error/sdk_errors.def"
};

constexpr std::array<std::string_view, sdk_error_kind_count> kTexts = {
#define VUMO_SDK_ERROR(variant, code, status, text) text,
#include "error/sdk_errors.def"
};

constexpr std::size_t count_variants() {
  std::size_t n = 0;
#define VUMO_SDK_ERROR(variant, code, status, text) ++n;
#include "error/sdk_errors.def"
  return n;
}
// Without this check a count larger than the data file would compile, and the surplus table
// entries would silently be empty strings.
static_assert(count_variants() == sdk_error_kind_count, "the data file and the declared variant count disagree");

// Built once and never destroyed, so a log line written while the process exits still finds
// its text.
const std::array<std::string, sdk_error_kind_count>& text_strings() {
  // The static's initialisation runs once even when several threads arrive together. Owned strings
  // are needed because text() hands out a std::string reference, which the string_view table
  // cannot supply.
  static const auto* strings = [] {
    auto* built = new std::array<std::string, sdk_error_kind_count>();
    for (std::size_t i = 0; i < sdk_error_kind_count; ++i) (*built)[i] = std::string(kTexts[i]);
    return built;
  }();
  return *strings;
}

std::size_t index_of(SdkErrorKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // Only a value forged by a cast can be out of range; answer with the catch-all variant
  // rather than read past the table.
  return index < sdk_error_kind_count ? index : static_cast<std::size_t>(SdkErrorKind::StorageUnknown);
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

}  // namespace

SdkError SdkError::websocket_protocol_inbox_closed(std::vector<std::uint8_t> first,
                                                   std::vector<std::uint8_t> second) {
  SdkError error(SdkErrorKind::WebsocketProtocolInboxClosed);
  error.inbox_closed_ = std::make_unique<InboxClosed>(InboxClosed{std::move(first), std::move(second)});
  return error;
}

// The payload is held by a unique_ptr, so it is cloned: each copy owns its own byte strings.
SdkError::SdkError(const SdkError& other)
    : kind_(other.kind_),
      inbox_closed_(other.inbox_closed_ ? std::make_unique<InboxClosed>(*other.inbox_closed_) : nullptr) {}

SdkError& SdkError::operator=(const SdkError& other) {
  // Copies first and then move-assigns, so if the allocation throws this object keeps its old
  // value.
  if (this != &other) *this = SdkError(other);
  return *this;
}

SdkError::~SdkError() = default;

const std::string& SdkError::text() const noexcept { return text_strings()[index_of(kind_)]; }

std::string SdkError::name() const {
  std::string out(sdk_error_kind_name(kind_));
  // Decided by the kind, not by the payload: an error built from the kind alone prints
  // "WebsocketProtocolInboxClosed([], [])".
  if (kind_ == SdkErrorKind::WebsocketProtocolInboxClosed) {
    out += '(';
    append_bytes(out, inbox_closed_first());
    out += ", ";
    append_bytes(out, inbox_closed_second());
    out += ')';
  }
  return out;
}

std::span<const std::uint8_t> SdkError::inbox_closed_first() const noexcept {
  // The pointer is null for the other kinds, for an error built from the kind alone and after a
  // move.
  if (!inbox_closed_) return {};
  return inbox_closed_->first;
}

std::span<const std::uint8_t> SdkError::inbox_closed_second() const noexcept {
  if (!inbox_closed_) return {};
  return inbox_closed_->second;
}

bool SdkError::operator==(const SdkError& other) const noexcept {
  if (kind_ != other.kind_) return false;
  // Comparing through the accessors makes a missing payload equal to one with two empty strings.
  const auto a1 = inbox_closed_first(), b1 = other.inbox_closed_first();
  const auto a2 = inbox_closed_second(), b2 = other.inbox_closed_second();
  return std::equal(a1.begin(), a1.end(), b1.begin(), b1.end()) &&
         std::equal(a2.begin(), a2.end(), b2.begin(), b2.end());
}

std::optional<SdkError> SdkError::from_sqlite_status(int code) noexcept {
  // Negative and extended codes must not alias a primary code, so compare the full unsigned
  // value rather than masking to the low byte.
  switch (static_cast<std::uint32_t>(code)) {
    case 0:    // SQLITE_OK
    case 100:  // SQLITE_ROW
    case 101:  // SQLITE_DONE
      return std::nullopt;
    case 2: return SdkErrorKind::StorageInternal;
    case 3: return SdkErrorKind::StoragePermissions;
    case 4: return SdkErrorKind::StorageAbort;
    case 5: return SdkErrorKind::StorageBusy;
    case 6: return SdkErrorKind::StorageLocked;
    case 7: return SdkErrorKind::StorageNoMem;
    case 8: return SdkErrorKind::StorageReadOnly;
    case 9: return SdkErrorKind::StorageInterrupt;
    case 10: return SdkErrorKind::StorageIOError;
    case 11: return SdkErrorKind::StorageCorrupt;
    case 12: return SdkErrorKind::StorageNotFound;
    case 13: return SdkErrorKind::StorageFull;
    case 14: return SdkErrorKind::StorageCantOpen;
    case 15: return SdkErrorKind::StorageProtocol;
    case 17: return SdkErrorKind::StorageSchema;
    case 18: return SdkErrorKind::StorageTooBig;
    case 19: return SdkErrorKind::StorageConstraint;
    case 20: return SdkErrorKind::StorageMismatch;
    case 21: return SdkErrorKind::StorageMisuse;
    case 22: return SdkErrorKind::StorageNoLFS;
    case 23: return SdkErrorKind::StorageAuth;
    case 25: return SdkErrorKind::StorageRange;
    case 26: return SdkErrorKind::StorageNotADB;
    // Also takes the codes without a case of their own, such as 1, 16 and 24, and every extended
    // code: 261, a busy code with 5 in its low byte, ends here and not at StorageBusy. -1 becomes
    // 4294967295 and ends here too.
    default: return SdkErrorKind::StorageUnknown;
  }
}

std::string_view sdk_error_kind_name(SdkErrorKind kind) noexcept { return kNames[index_of(kind)]; }

std::ostream& operator<<(std::ostream& os, const SdkError& error) { return os << error.text(); }

void PrintTo(const SdkError& error, std::ostream* os) { *os << error.name(); }

void PrintTo(SdkErrorKind kind, std::ostream* os) { *os << sdk_error_kind_name(kind); }

}  // namespace vumo::core
