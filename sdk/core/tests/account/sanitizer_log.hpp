#pragma once

// Where a child process of a test writes its sanitizer reports. A child that a test kills
// never reaches the exit status that would tell of a report, and its standard error goes
// where no test reads it; so each child gets a log file of its own (`prefix` plus its process
// id) through the sanitizers' options, and the test reads it once the child is gone. Outside
// a sanitizer build nothing reads the options and no file is written.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sanitizer_report_patterns.h"

namespace vumo::testing {

inline constexpr const char* kSanitizerOptionVariables[] = {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                                            "LSAN_OPTIONS"};

// True for an environment entry that names one of the sanitizers' option variables.
inline bool is_sanitizer_options_entry(std::string_view entry) {
  for (const char* name : kSanitizerOptionVariables) {
    const std::string_view variable(name);
    if (entry.size() > variable.size() && entry.starts_with(variable) && entry[variable.size()] == '=') return true;
  }
  return false;
}

// The option variables for a child: the test's own options (its suppressions, halt_on_error
// and the like) followed by a log path under `prefix`, which wins over one the test set.
inline std::vector<std::string> sanitizer_log_environment(const std::string& prefix) {
  std::vector<std::string> entries;
  for (const char* name : kSanitizerOptionVariables) {
    const char* own = std::getenv(name);
    std::string value = own != nullptr ? std::string(own) + " " : std::string();
    entries.push_back(std::string(name) + "=" + value + "log_path=" + prefix);
  }
  return entries;
}

inline constexpr const char* kSanitizerReportPatterns[] = {VUMO_SANITIZER_REPORT_PATTERNS};

// True when `text` (a child's sanitizer log or standard error) holds a report. A clean process
// may write there too: at exit LeakSanitizer and ThreadSanitizer list the suppressions it
// matched.
inline bool holds_sanitizer_report(std::string_view text) {
  for (const char* report : kSanitizerReportPatterns) {
    if (text.find(report) != std::string_view::npos) return true;
  }
  return false;
}

// Sends this process's sanitizer reports to its standard error, whatever log_path its options
// name: for a child forked from a test (a death test's) that the test judges by what it printed.
// Outside a sanitizer build the runtime, and so the function, is absent.
extern "C" void __sanitizer_set_report_path(const char* path) __attribute__((weak));
inline void sanitizer_reports_to_stderr() {
  if (__sanitizer_set_report_path != nullptr) __sanitizer_set_report_path("stderr");
}

// Where a child's standard error goes when nothing else reads it: `sanitizer_reports` reads it
// with the logs. In a build with AddressSanitizer and UndefinedBehaviorSanitizer together, an
// undefined-behaviour report ignores log_path and is written to standard error only.
inline std::filesystem::path sanitizer_stderr_path(const std::filesystem::path& prefix) {
  return prefix.string() + ".stderr";
}

// `text` from the line that starts its first report on; empty when it holds none. A child's
// standard error holds its own output ahead of the report.
inline std::string from_first_sanitizer_report(std::string_view text) {
  std::size_t first = std::string_view::npos;
  for (const char* report : kSanitizerReportPatterns) first = std::min(first, text.find(report));
  if (first == std::string_view::npos) return {};
  const std::size_t line = text.rfind('\n', first);
  return std::string(text.substr(line == std::string_view::npos ? 0 : line + 1));
}

// Every report written under `prefix` so far, one file after another, and those in `captured`
// (files that hold a child's standard error); empty when none. A file that holds no report (the
// suppressions a clean process matched, a child's own output) is left out.
inline std::string sanitizer_reports(const std::filesystem::path& prefix,
                                     const std::vector<std::filesystem::path>& captured = {}) {
  const std::string stem = prefix.filename().string() + ".";
  std::string reports;
  const auto add = [&](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string report = from_first_sanitizer_report(text.str());
    if (!report.empty()) reports += "---- " + path.filename().string() + "\n" + report;
  };
  std::error_code failed;
  const auto directory = prefix.has_parent_path() ? prefix.parent_path() : std::filesystem::path(".");
  for (const auto& entry : std::filesystem::directory_iterator(directory, failed)) {
    if (entry.path().filename().string().starts_with(stem)) add(entry.path());
  }
  for (const auto& path : captured) add(path);
  return reports;
}

}  // namespace vumo::testing
