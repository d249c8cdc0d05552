#pragma once

// Where a child process of a test writes its sanitizer reports. A child that a test kills
// never reaches the exit status that would tell of a report, and its standard error goes
// where no test reads it; so each child gets a log file of its own (`prefix` plus its process
// id) through the sanitizers' options, and the test reads it once the child is gone. Outside
// a sanitizer build nothing reads the options and no file is written.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// What starts a sanitizer report. Besides the reports of a fault, a sanitizer that fails in
// itself ends the process with one of its own (a CHECK of its runtime, ThreadSanitizer's fatal
// errors, a leak check that could not stop the process's threads): the test has then lost what
// the sanitizer would have seen, and fails as well. The runtimes name a failed CHECK in two
// forms ("Sanitizer CHECK failed", "AddressSanitizer: CHECK failed").
inline constexpr const char* kSanitizerReportPatterns[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",   "ERROR: UndefinedBehaviorSanitizer", "runtime error:",
    "ERROR: ThreadSanitizer",  "WARNING: ThreadSanitizer", "FATAL: ThreadSanitizer",
    "Sanitizer CHECK failed",  "Sanitizer: CHECK failed", "LeakSanitizer has encountered a fatal error"};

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

// Every report written under `prefix` so far, one file after another; empty when none. A file
// that holds no report (the suppressions a clean process matched) is left out.
inline std::string sanitizer_reports(const std::filesystem::path& prefix) {
  const std::string stem = prefix.filename().string() + ".";
  std::string reports;
  std::error_code failed;
  const auto directory = prefix.has_parent_path() ? prefix.parent_path() : std::filesystem::path(".");
  for (const auto& entry : std::filesystem::directory_iterator(directory, failed)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(stem)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (holds_sanitizer_report(text.str())) reports += "---- " + name + "\n" + text.str();
  }
  return reports;
}

}  // namespace vumo::testing
