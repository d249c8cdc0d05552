#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zub::logging {

// Numeric values leave room between levels, as the records' ordering is all that matters.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn", "error" in any letter case; anything else (also "warning") is Info.
Level ParseLevel(std::string_view text);

struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  std::string key;
  std::string value;
};

// One record as a text line: time=<RFC 3339, milliseconds, local> level=<LEVEL> msg=<text>
// then key=value; texts that are empty or hold spaces, quotes, '=', control characters (C1
// too) or line or paragraph separators are quoted with escapes (\x1b, \n, \u0085, \u2028) so
// every record stays on one parseable line.
std::string FormatRecord(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs);

// `text` with the records' escapes (\n, \r, \t, \x1b, \x7f, \u0085, \u2028, and \\ so that an
// escape cannot be forged) but without quotes around it and with its own quotes as they are:
// for values written into other line-based output, which then keeps one line per entry. Text
// holding none of these characters comes back unchanged; bytes that are not UTF-8 stay bytes.
std::string EscapeLineText(std::string_view text);

// A leveled text logger writing whole lines to one stream; safe from many threads.
class Logger {
 public:
  Logger(std::FILE* out, Level minimum) : out_(out), minimum_(minimum) {}
  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(minimum_); }
  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::Debug, m, a); }
  void Info(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::Info, m, a); }
  void Warn(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::Warn, m, a); }
  void Error(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::Error, m, a); }

 private:
  std::FILE* out_;
  Level minimum_;
  mutable std::mutex mutex_;  // keeps lines from interleaving
};

// The process-wide default logger (start-up's initLogger installs it).
void SetDefault(std::shared_ptr<const Logger> logger);
std::shared_ptr<const Logger> Default();

// The plain process log: before a default logger is installed, a line on standard error
// behind the local date and time; afterwards an info record of the default logger.
void Print(std::string_view line);

// The HTTP server's own logger: standard output, errors only.
const Logger& Server();

}  // namespace zub::logging
