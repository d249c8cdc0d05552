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

}  // namespace vumo::core::credential
