/*
 * Formats log records as single lines of key=value text and writes them to a stream. Text is
 * quoted and escaped where needed so that a message or attribute cannot start a new line or pass
 * for another field. A process-wide default logger sits behind a mutex; `Default` and `Print` each
 * have their own fallback while none is set, and `Server` is a separate logger that `SetDefault`
 * does not affect.
 */
#include "internal/logging/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>

namespace zub::logging {

namespace {

std::mutex default_mutex;
std::shared_ptr<const Logger> default_logger;  // guarded by default_mutex

// The length of the UTF-8 sequence at `at` of a character that breaks or controls a line
// without being ASCII: C1 (U+0080..U+009F, NEL among them) and the line and paragraph
// separators (U+2028, U+2029); 0 for any other.
std::size_t unicode_break_at(std::string_view text, std::size_t at) {
  // Reading past the end gives 0, so a sequence cut off at the end of the text matches nothing.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  if (byte(at) == 0xc2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9f) return 2;
  if (byte(at) == 0xe2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xa8 || byte(at + 2) == 0xa9)) return 3;
  return 0;
}

// Empty text is quoted so that a missing value shows as "". A backslash alone does not call for
// quotes, so `a\b` is written bare and unescaped.
bool needs_quoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f || unicode_break_at(text, i) != 0) return true;
  }
  return false;
}

// The one escaping loop of the records and of every text that borrows their escapes. Quotes
// matter only where the text is written between quotes.
void append_escaped(std::string& out, std::string_view text, bool escapeQuotes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const std::size_t length = unicode_break_at(text, i); length != 0) {
      // Written as its code point, \u0085 or \u2028, so no reader of the log sees a line end.
      const unsigned point = length == 2 ? (c & 0x1fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3fu)
                                         : 0x2000u | (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(point >> shift) & 15]);
      // The loop's own increment covers the last byte of the sequence.
      i += length - 1;
      continue;
    }
    switch (c) {
      case '"': out += escapeQuotes ? "\\\"" : "\""; break;
      // Doubled even when quotes are left alone, so a literal backslash followed by "n" stays
      // distinct from an escaped newline.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become two hex digits, 0x1b giving \x1b. Bytes from 0x80 up are
        // copied, which keeps ordinary UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
}

void append_text(std::string& out, std::string_view text) {
  if (needs_quoting(text)) {
    append_quoted(out, text);
  } else {
    out += text;
  }
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Writes local time with milliseconds and the zone offset, using "Z" when the offset is zero.
std::string rfc3339_millis(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm local{};
  // Fills a tm owned by this call, whereas localtime would share one static buffer between
  // threads.
  localtime_r(&seconds, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  out += fraction;
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // seconds becomes 3 hours and 30 minutes, written "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    char zone[24];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    out += zone;
  }
  return out;
}

}  // namespace

// Ignores case but needs the whole word: "WARN" is accepted, while "warning", empty text and other
// unknown words fall back to Info.
Level ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

std::string EscapeLineText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

// Message "user added" with attribute id 7 ends the line as `msg="user added" id=7`. Keys go
// through the same quoting as values, and the newline is part of the returned text.
std::string FormatRecord(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs) {
  std::string line = "time=" + rfc3339_millis(time) + " level=" + level_name(level) + " msg=";
  append_text(line, message);
  for (const Attr& attr : attrs) {
    line.push_back(' ');
    append_text(line, attr.key);
    line.push_back('=');
    append_text(line, attr.value);
  }
  line.push_back('\n');
  return line;
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  // The line is built before the lock is taken, so threads wait only for the write and flush, and
  // records sharing this mutex do not interleave.
  const std::string line = FormatRecord(std::chrono::system_clock::now(), level, message, attrs);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

// Passing null removes the default, after which `Default` and `Print` use their fallbacks again.
void SetDefault(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(default_mutex);
  default_logger = std::move(logger);
}

// The returned pointer shares ownership, so a logger in use survives being replaced by
// `SetDefault`. The fallback is not stored as the default, so `Print` still sees that none was
// set.
std::shared_ptr<const Logger> Default() {
  {
    std::lock_guard lock(default_mutex);
    if (default_logger) return default_logger;
  }
  static const auto fallback = std::make_shared<const Logger>(stderr, Level::Info);
  return fallback;
}

// With a default logger the line becomes an Info record. Without one it goes to stderr behind a
// plain local timestamp, unescaped, and a newline is added only if the line does not already end
// in one.
void Print(std::string_view line) {
  std::shared_ptr<const Logger> logger;
  {
    // Only the pointer is copied under the lock; logging happens after its release, so slow output
    // does not block `SetDefault`.
    std::lock_guard lock(default_mutex);
    logger = default_logger;
  }
  if (logger) {
    logger->Info(line);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = stamp;
  out += line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Built once on first use, writing to stdout with Error as its level.
const Logger& Server() {
  static const Logger server(stdout, Level::Error);
  return server;
}

}  // namespace zub::logging
