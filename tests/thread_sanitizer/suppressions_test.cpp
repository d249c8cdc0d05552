// The project's ThreadSanitizer suppressions hide what uninstrumented gRPC does and nothing
// of ours: a race in a function of ours, called from a real gRPC sync service's handler or
// while the rpc client's answer is read, is reported with them, and it is the only report of
// a process that serves and calls gRPC.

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

// Runs `program` with `tsan_options` in place of the caller's and answers its exit status.
int run_with_options(const std::string& program, const std::string& tsan_options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("TSAN_OPTIONS=")) entries.emplace_back(*entry);
  }
  entries.push_back("TSAN_OPTIONS=" + tsan_options);
  std::vector<char*> environment;
  for (auto& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::string path = program;
  char* arguments[] = {path.data(), nullptr};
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

struct Run {
  int status = -1;
  std::string reports;
};

// Runs `program` under the project's suppressions and answers its status and its reports.
Run run_under_project_suppressions(const std::string& program) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("vumo_tsan_suppressions_" + std::to_string(::getpid()));
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  // exitcode=0: the child's own status tells whether its call went through.
  Run run;
  run.status = run_with_options(program, std::string("suppressions=") + VUMO_TSAN_SUPPRESSIONS +
                                             " log_path=" + (directory / "report").string() + " exitcode=0");
  run.reports = reports_in(directory);
  std::filesystem::remove_all(directory);
  return run;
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

}  // namespace
