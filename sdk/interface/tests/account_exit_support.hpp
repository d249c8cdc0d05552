#pragma once

// What the tests of how a process ends share: rounds, wait statuses as text, and a program
// followed from the line it prints right before it exits (or returns from main) to its end,
// within a bound.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account_still_support.hpp"
#include "child_process.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface::testing {

// How many times each case is tried: VUMO_EXIT_ROUNDS for a stress run, `otherwise` else.
inline int rounds(int otherwise = 3) {
  const char* given = std::getenv("VUMO_EXIT_ROUNDS");
  const int count = given == nullptr ? 0 : std::atoi(given);
  return count > 0 ? count : otherwise;
}

// A wait status as a report reads it.
inline std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

using Clock = std::chrono::steady_clock;

inline std::string millis(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

// The time in a program's line "<word> <ns> ...": its CLOCK_MONOTONIC nanoseconds.
inline std::optional<Clock::time_point> stamp_of(const std::string& line, const std::string& word) {
  if (!line.starts_with(word + " ")) return std::nullopt;
  std::istringstream rest(line.substr(word.size() + 1));
  long long nanoseconds = 0;
  if (!(rest >> nanoseconds)) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(nanoseconds));
}

// How long a program that hung past its bound is still given before it is killed, so that
// the report tells a late end from none.
inline constexpr auto kGrace = vumo::test::scaled(10s);

// What a program printed and how it ended.
struct Followed {
  std::vector<std::string> lines;
  // Of the line that begins with the word awaited.
  std::optional<Clock::time_point> stamp;
  // Its wait status; none while it still ran (it is then killed).
  std::optional<int> status;
  // From the stamp to the end.
  Clock::duration took{};
};

// Reads the program's lines until it has ended or `until` has passed; its wait status, none
// when it still runs then. Reading goes on while it ends: a full pipe would hold it up.
inline std::optional<int> read_to_end(vumo::testing::ChildProcess& program, std::vector<std::string>& lines,
                                      Clock::time_point until) {
  for (;;) {
    if (const auto status = program.wait_for_end(0ms)) {
      while (const auto line = program.next_line(0ms)) lines.push_back(*line);
      return status;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return std::nullopt;
    // Its end closes the pipe, which wakes this read at once.
    if (const auto line = program.next_line(std::min(left, std::chrono::milliseconds(20)))) lines.push_back(*line);
  }
}

// Follows the program until it prints "<word> <ns>", then to its end, `bound` after that and
// kGrace more at most; killed when it still runs then. `earlier` are the lines read before.
inline Followed follow(vumo::testing::ChildProcess& program, const std::string& word, Clock::duration bound,
                       std::vector<std::string> earlier = {}) {
  Followed run;
  run.lines = std::move(earlier);
  const auto patience = Clock::now() + kPatience;
  while (!run.stamp) {
    if (const auto status = program.wait_for_end(0ms)) {
      // It may have ended right after the line, before the line was read.
      while (const auto line = program.next_line(0ms)) {
        run.lines.push_back(*line);
        if (!run.stamp) run.stamp = stamp_of(*line, word);
      }
      run.status = status;
      if (run.stamp) run.took = Clock::now() - *run.stamp;
      return run;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(patience - Clock::now());
    if (left <= 0ms) break;
    if (const auto line = program.next_line(std::min(left, std::chrono::milliseconds(20)))) {
      run.lines.push_back(*line);
      run.stamp = stamp_of(*line, word);
    }
  }
  if (run.stamp) {
    run.status = read_to_end(program, run.lines, *run.stamp + bound + kGrace);
    run.took = Clock::now() - *run.stamp;
  }
  if (!run.status) program.kill_now();
  return run;
}

// The texts after "<word> " of the lines that begin so.
inline std::vector<std::string> texts_after(const std::vector<std::string>& lines, const std::string& word) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    if (line.starts_with(word + " ")) texts.push_back(line.substr(word.size() + 1));
  }
  return texts;
}

// An ended program that was to end with `code` within `bound` of its stamp.
inline void expect_ended(const Followed& run, const std::string& word, int code, Clock::duration bound,
                         const std::string& log) {
  ASSERT_TRUE(run.stamp.has_value()) << "it never said \"" << word << "\" (ended: "
                                     << (run.status ? status_text(*run.status) : "no") << "); its log: " << log;
  ASSERT_TRUE(run.status.has_value()) << "it was still running " << millis(run.took) << " after \"" << word
                                      << "\", past its bound of " << millis(bound) << ": killed; its log: " << log;
  EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == code)
      << status_text(*run.status) << ", not exit status " << code << "; its log: " << log;
  EXPECT_LE(run.took, bound) << "it ended " << millis(run.took) << " after \"" << word << "\"";
  // For a stress run's figures (scripts/exit_stress.sh).
  std::printf("exit: status %d, %s after \"%s\"\n", WIFEXITED(*run.status) ? WEXITSTATUS(*run.status) : -1,
              millis(run.took).c_str(), word.c_str());
}

}  // namespace vumo::interface::testing
