#pragma once

// Credential and presentation times: UTC texts "YYYY-MM-DDTHH:MM:SSZ" in whole seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::core::credential {

// Unix seconds of a text with exactly the written widths and a valid calendar date; absent
// for fractions, offsets other than "Z", or anything else.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

std::string format_timestamp(std::int64_t unix_seconds);

// Unix seconds of any RFC 3339 date-time: an offset other than "Z" is applied, a fraction
// of a second is dropped, a leap second reads as the second before it. Absent for anything
// else. For reading times back out of received records, where the writer is not this system.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Whether a time lies inside the calendar range of date-times (years -262143 to 262142);
// times outside it are not written as text.
bool timestamp_representable(std::int64_t unix_seconds);

}  // namespace vumo::core::credential
