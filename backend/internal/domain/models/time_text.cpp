/*
 * Converts between nanosecond time points and text for the database and the REST API. Both output
 * forms share format, which writes the process's local time with its offset, and both input forms
 * share parse, which reads fixed-width fields through Reader and returns the instant in UTC. The
 * forms differ in the separator and in whether a zero offset is written as "Z". The offset in the
 * text fixes the instant, so a stored time reads back the same even if the local zone has changed
 * since.
 */
#include "internal/domain/models/time_text.hpp"

#include <ctime>

namespace zub::models {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Pads with zeros up to the width but never cuts: 7 at width 2 gives "07", and a five-digit year
// stays whole. A minus sign comes before the padding and is not counted in the width.
void append_digits(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

std::string format(Time time, char separator, bool zulu) {
  // Floor, not truncation, keeps the fraction non-negative before 1970: half a second before the
  // epoch becomes second -1 plus 500000000 ns.
  const auto whole = std::chrono::floor<seconds>(time);
  const long long fraction = (time - whole).count();
  const std::time_t unix_seconds = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm local{};
  localtime_r(&unix_seconds, &local);

  std::string out;
  append_digits(out, local.tm_year + 1900LL, 4);
  out.push_back('-');
  append_digits(out, local.tm_mon + 1, 2);
  out.push_back('-');
  append_digits(out, local.tm_mday, 2);
  out.push_back(separator);
  append_digits(out, local.tm_hour, 2);
  out.push_back(':');
  append_digits(out, local.tm_min, 2);
  out.push_back(':');
  append_digits(out, local.tm_sec, 2);
  if (fraction != 0) {
    std::string digits;
    // All nine places are needed before trailing zeros go: 50000000 ns becomes "050000000" and
    // then "05", whereas unpadded digits would read as half a second.
    append_digits(digits, fraction, 9);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  const long offset_minutes = local.tm_gmtoff / 60;
  if (zulu && offset_minutes == 0) {
    out.push_back('Z');
    return out;
  }
  // The sign is written once and the rest uses the magnitude, so -90 minutes gives "-01:30" and
  // 330 gives "+05:30".
  out.push_back(offset_minutes < 0 ? '-' : '+');
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  append_digits(out, magnitude / 60, 2);
  out.push_back(':');
  append_digits(out, magnitude % 60, 2);
  return out;
}

// A forward-only cursor over the text. A failed literal or one_of leaves the position alone, so
// parse can probe for optional parts; a failed number may already have consumed digits, so parse
// gives up after one.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool number(int width, int& value) {
    if (position_ + static_cast<std::size_t>(width) > text_.size()) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[position_++];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    return true;
  }
  bool literal(char expected) {
    if (position_ >= text_.size() || text_[position_] != expected) return false;
    ++position_;
    return true;
  }
  bool one_of(std::string_view choices, char& got) {
    if (position_ >= text_.size() || choices.find(text_[position_]) == std::string_view::npos) return false;
    got = text_[position_++];
    return true;
  }
  bool digit_next() const { return position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9'; }
  bool at_end() const { return position_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

std::optional<Time> parse(std::string_view text, std::string_view separators) {
  Reader reader(text);
  int year, month, day, hour, minute, second;
  char separator;
  if (!reader.number(4, year) || !reader.literal('-') || !reader.number(2, month) || !reader.literal('-') ||
      !reader.number(2, day) || !reader.one_of(separators, separator) || !reader.number(2, hour) ||
      !reader.literal(':') || !reader.number(2, minute) || !reader.literal(':') || !reader.number(2, second)) {
    return std::nullopt;
  }
  long long fraction = 0;
  if (reader.literal('.')) {
    int digits = 0;
    while (reader.digit_next()) {
      int digit;
      reader.number(1, digit);
      if (++digits > 9) return std::nullopt;
      fraction = fraction * 10 + digit;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times to 500000000.
    for (; digits < 9; ++digits) fraction *= 10;
  }
  int offset_minutes = 0;
  char sign;
  // "Z" needs no work, as the offset is already zero. A text with neither "Z" nor a signed offset
  // is refused rather than taken as local time.
  if (reader.literal('Z')) {
  } else if (reader.one_of("+-", sign)) {
    int offset_hours, offset_rest;
    if (!reader.number(2, offset_hours) || !reader.literal(':') || !reader.number(2, offset_rest)) return std::nullopt;
    offset_minutes = (offset_hours * 60 + offset_rest) * (sign == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!reader.at_end()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // The calendar check refuses dates such as 30 February. Second 60 is let through for leap
  // seconds and rolls over into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto local_seconds = std::chrono::sys_days{date}.time_since_epoch() + std::chrono::hours{hour} +
                             std::chrono::minutes{minute} + seconds{second};
  // Subtracting the offset gives UTC: 10:20:30 at +02:00 becomes 08:20:30.
  return Time{std::chrono::duration_cast<nanoseconds>(local_seconds - std::chrono::minutes{offset_minutes}) +
              nanoseconds{fraction}};
}

}  // namespace

Time now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string format_database_time(Time time) { return format(time, ' ', false); }
std::optional<Time> parse_database_time(std::string_view text) { return parse(text, " T"); }
std::string format_rfc3339(Time time) { return format(time, 'T', true); }
std::optional<Time> parse_rfc3339(std::string_view text) { return parse(text, "Tt"); }

}  // namespace zub::models
