/*
 * Converts between date-time texts and Unix seconds with integer arithmetic alone, without time
 * zone data or locale. Both parsers check the length first, because the field readers index
 * without bounds checks; read_date_time then checks every range before days_from_civil counts the
 * days. Formatting runs the same calendar arithmetic backwards. Both directions count in eras of
 * 400 years, or 146097 days, with years that start in March.
 */
#include "credential/timestamp.hpp"

#include <cstdio>

namespace vumo::core::credential {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count towards the year before, which puts the leap day at the end of the
  // counted year: 2024-02-29 belongs to 2023 here.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, where plain division would give 0 and
  // leave a negative year of the era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0, and (153 * month + 2) / 5 is the number of days before the
  // month: April is 1, giving 155 / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, so the latter comes out as 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The caller guarantees that pos + count lies within the text. Signs and spaces are refused, and
// on failure the value may hold the digits read so far.
bool digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// The month must be 1 to 12, as it indexes the table. 1900 gives February 28 days, 2000 gives it
// 29.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

struct DateTime {
  unsigned year, month, day, hour, minute, second;
};

// The "YYYY-MM-DD?hh:mm:ss" start of `text` (at least 19 characters; the caller checks the
// character between date and time), every field in range; a second up to `max_second`.
std::optional<DateTime> read_date_time(std::string_view text, unsigned max_second) {
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  DateTime read{};
  if (!digits(text, 0, 4, read.year) || !digits(text, 5, 2, read.month) || !digits(text, 8, 2, read.day) ||
      !digits(text, 11, 2, read.hour) || !digits(text, 14, 2, read.minute) || !digits(text, 17, 2, read.second))
    return std::nullopt;
  // The month is checked before days_in_month is called; short-circuiting keeps month 0 or 13 from
  // indexing outside its table.
  if (read.month < 1 || read.month > 12 || read.day < 1 || read.day > days_in_month(read.year, read.month) ||
      read.hour > 23 || read.minute > 59 || read.second > max_second)
    return std::nullopt;
  return read;
}

}  // namespace

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  if (text.size() != 20 || text[10] != 'T' || text[19] != 'Z') return std::nullopt;
  const auto read = read_date_time(text, 59);
  if (!read) return std::nullopt;
  return days_from_civil(read->year, read->month, read->day) * 86400 + read->hour * 3600 + read->minute * 60 +
         read->second;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  // Twenty characters are the 19 of date and time plus at least one for the zone, so reading
  // text[19] below is within bounds.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
  const auto read = read_date_time(text, 60);
  if (!read) return std::nullopt;
  // Second 60 is accepted in any minute, not just where a leap second can fall.
  const unsigned second = read->second == 60 ? 59 : read->second;
  std::size_t pos = 19;
  if (text[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A point needs at least one digit after it, so "00.Z" is refused.
    if (pos == first) return std::nullopt;
  }
  std::int64_t offset = 0;
  // Empty when the fraction runs to the end of the text, which then fails the size check for an
  // offset.
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    unsigned offset_hours, offset_minutes;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digits(zone, 1, 2, offset_hours) || !digits(zone, 4, 2, offset_minutes) || offset_hours > 23 ||
        offset_minutes > 59)
      return std::nullopt;
    offset = static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60);
    if (zone[0] == '-') offset = -offset;
  }
  // The offset is subtracted because local time runs ahead of UTC by it: 12:00:00+02:00 is
  // 10:00:00Z.
  return days_from_civil(read->year, read->month, read->day) * 86400 + read->hour * 3600 + read->minute * 60 +
         second - offset;
}

bool timestamp_representable(std::int64_t unix_seconds) {
  static const std::int64_t first = days_from_civil(-262143, 1, 1) * 86400;
  static const std::int64_t last = days_from_civil(262142, 12, 31) * 86400 + 86399;
  return unix_seconds >= first && unix_seconds <= last;
}

std::string format_timestamp(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 becomes day -1 with
  // 86399 seconds left, 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Inverse of days_from_civil.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 1460 of an era, a leap day, gives 1459 /
  // 365 = 3 and so stays in year 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  // Years outside 0 to 9999 come out with a sign or more digits, and parse_timestamp does not read
  // those back.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest % 3600 / 60),
                static_cast<long long>(rest % 60));
  return buf;
}

}  // namespace vumo::core::credential
