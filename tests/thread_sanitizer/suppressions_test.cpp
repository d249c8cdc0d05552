// The project's ThreadSanitizer suppressions hide what uninstrumented gRPC does and nothing
// of ours: a race in a function of ours, called from a real gRPC sync service's handler or
// while the rpc client's answer is read, is reported with them, and it is the only report of
// a process that serves and calls gRPC. Of the store engine's own races they hide only its heap
// statistics: a store closed while the engine is torn down is reported.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// Runs `program` (with `argument`, unless empty) with `tsan_options` in place of the caller's and
// answers its exit status.
int run_with_options(const std::string& program, const std::string& argument, const std::string& tsan_options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("TSAN_OPTIONS=")) entries.emplace_back(*entry);
  }
  entries.push_back("TSAN_OPTIONS=" + tsan_options);
  std::vector<char*> environment;
  for (auto& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::string path = program;
  std::string first = argument;
  char* arguments[] = {path.data(), argument.empty() ? nullptr : first.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, path.c_str(), nullptr, nullptr, arguments, environment.data()) != 0) return -1;
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every report written under the directory, one file after another.
std::string reports_in(const std::filesystem::path& directory) {
  std::string reports;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    reports += text.str();
  }
  return reports;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Each report of `reports`, from its warning line on.
std::vector<std::string> each_report(const std::string& reports) {
  constexpr std::string_view warning = "WARNING: ThreadSanitizer:";
  std::vector<std::string> each;
  for (auto at = reports.find(warning); at != std::string::npos;) {
    const auto next = reports.find(warning, at + warning.size());
    each.push_back(reports.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return each;
}

// Whether a frame of `report`'s stacks is in `function`.
bool has_frame(const std::string& report, std::string_view function) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const auto hash = line.find_first_not_of(' ');
    if (hash == std::string::npos || line[hash] != '#') continue;
    const auto name = line.find(' ', hash);
    if (name == std::string::npos || line.compare(name + 1, function.size(), function) != 0) continue;
    const auto after = name + 1 + function.size();
    if (after == line.size() || line[after] == ' ' || line[after] == '(') return true;
  }
  return false;
}

// The global a report's race is on, or "" for another location.
std::string racing_global(const std::string& report) {
  constexpr std::string_view location = "Location is global '";
  const auto at = report.find(location);
  if (at == std::string::npos) return "";
  const auto start = at + location.size();
  return report.substr(start, report.find('\'', start) - start);
}

struct Run {
  int status = -1;
  std::string reports;
};

// Runs `program` under the suppressions in `suppressions` and answers its status and its reports.
Run run_under_suppressions(const std::string& suppressions, const std::string& program,
                           const std::string& argument = "") {
  const auto directory =
      std::filesystem::temp_directory_path() / ("vumo_tsan_suppressions_" + std::to_string(::getpid()));
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  // exitcode=0: the child's own status tells whether its call went through.
  Run run;
  run.status = run_with_options(program, argument,
                                "suppressions=" + suppressions + " log_path=" + (directory / "report").string() +
                                    " exitcode=0");
  run.reports = reports_in(directory);
  std::filesystem::remove_all(directory);
  return run;
}

Run run_under_project_suppressions(const std::string& program, const std::string& argument = "") {
  return run_under_suppressions(VUMO_TSAN_SUPPRESSIONS, program, argument);
}

TEST(ThreadSanitizerSuppressions, ARaceOfOursUnderAGrpcSyncHandlerIsTheOneReport) {
  const auto [status, reports] = run_under_project_suppressions(VUMO_GRPC_HANDLER_RACE);
  ASSERT_EQ(status, 0) << reports;

  EXPECT_EQ(count_of(reports, "WARNING: ThreadSanitizer:"), 1u) << reports;
  EXPECT_NE(reports.find("SUMMARY: ThreadSanitizer: data race"), std::string::npos) << reports;
  // Named at the top of the report, and reached from the handler, under gRPC's frames.
  EXPECT_NE(reports.find("in vumo::sanitizer_demonstration::write_unguarded_value"), std::string::npos) << reports;
  EXPECT_NE(reports.find("RacingService::ApplicationConfigStore"), std::string::npos) << reports;
}

// The client's side: the stack-wide lines hide whatever runs inside a gRPC client completion,
// so the rpc client only hands its answer over there. What reads it (here the application's
// log callback, called for the answer's warning) runs on the runtime, where a race of ours is
// reported, and it is the only report.
TEST(ThreadSanitizerSuppressions, ARaceOfOursWhileAnRpcAnswerIsReadIsTheOneReport) {
  const auto [status, reports] = run_under_project_suppressions(VUMO_RPC_ANSWER_RACE);
  ASSERT_EQ(status, 0) << reports;

  EXPECT_EQ(count_of(reports, "WARNING: ThreadSanitizer:"), 1u) << reports;
  EXPECT_NE(reports.find("SUMMARY: ThreadSanitizer: data race"), std::string::npos) << reports;
  EXPECT_NE(reports.find("in vumo::sanitizer_demonstration::write_unguarded_value"), std::string::npos) << reports;
  EXPECT_NE(reports.find("vumo::core::transport::rpc::Reply::content"), std::string::npos) << reports;
}

// A store closed late while another thread tears the store engine down: the close has read the
// engine's private heap, before the engine's lock, and the teardown resets it. That race is
// reported, with the close's and the teardown's stacks, though the close's top frame is one of
// the functions that update the heap's statistics. Every report is of the teardown.
TEST(ThreadSanitizerSuppressions, AStoreClosedWhileTheStoreEngineIsTornDownIsReported) {
  const auto [status, reports] = run_under_project_suppressions(VUMO_STORE_ENGINE_RACE, "teardown");
  ASSERT_EQ(status, 0) << reports;

  const auto each = each_report(reports);
  ASSERT_FALSE(each.empty()) << "nothing reported";
  std::size_t private_heap_reports = 0;
  for (const auto& report : each) {
    EXPECT_TRUE(has_frame(report, "sqlite3_shutdown")) << report;
    if (racing_global(report) != "private_heap") continue;
    ++private_heap_reports;
    EXPECT_TRUE(has_frame(report, "sqlcipher_extra_shutdown")) << report;
    EXPECT_TRUE(has_frame(report, "sqlcipher_free") || has_frame(report, "sqlcipher_malloc")) << report;
    EXPECT_TRUE(has_frame(report, "vumo::core::storage::Connection::close")) << report;
  }
  EXPECT_EQ(private_heap_reports, 1u) << reports;
}

// Two stores opened at once race on the engine's heap statistics, which both update after
// leaving the heap's lock: without the lines that name them every report is on a counter, and
// with the project's file nothing is reported.
TEST(ThreadSanitizerSuppressions, TwoStoresOpenedAtOnceRaceOnTheHeapStatisticsAloneWhichAreHidden) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("vumo_tsan_counters_" + std::to_string(::getpid()));
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  const auto without_counters = (directory / "without_counters.supp").string();
  {
    std::ifstream project(VUMO_TSAN_SUPPRESSIONS);
    std::ofstream out(without_counters);
    for (std::string line; std::getline(project, line);) {
      if (!line.starts_with("race:^private_heap_")) out << line << "\n";
    }
  }
  const auto [unhidden_status, unhidden] =
      run_under_suppressions(without_counters, VUMO_STORE_ENGINE_RACE, "statistics");
  std::filesystem::remove_all(directory);
  ASSERT_EQ(unhidden_status, 0) << unhidden;
  const auto each = each_report(unhidden);
  EXPECT_FALSE(each.empty()) << "no race on the statistics";
  for (const auto& report : each) {
    EXPECT_TRUE(racing_global(report).starts_with("private_heap_")) << report;
  }

  const auto [status, reports] = run_under_project_suppressions(VUMO_STORE_ENGINE_RACE, "statistics");
  ASSERT_EQ(status, 0) << reports;
  EXPECT_EQ(reports, "");
}

}  // namespace
