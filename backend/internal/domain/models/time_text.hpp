#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/models/models.hpp"

namespace zub::models {

// The current time, the one clock of the console's records.
Time now();

// The stored form of a time in the console database, in the process's local zone:
// "2024-05-01 10:20:30.5+02:00" — up to nine fraction digits with trailing zeros dropped (no
// point for a whole second), then the offset as sign, hours, colon, minutes.
std::string format_database_time(Time time);
// Reads the stored form back; also accepts a 'T' separator and a "Z" offset.
std::optional<Time> parse_database_time(std::string_view text);

// RFC 3339 with up to nine fraction digits, in the local zone ("Z" for a zero offset), as
// the REST API writes times.
std::string format_rfc3339(Time time);
std::optional<Time> parse_rfc3339(std::string_view text);

}  // namespace zub::models
