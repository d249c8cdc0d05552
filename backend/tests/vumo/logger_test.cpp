// The bridge's standard-error log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "../../../sdk/core/tests/account/sanitizer_log.hpp"
#include "internal/vumo/client.hpp"

namespace {

// A death test's child that a sanitizer reported in (its exit handlers' leak check included)
// ends with status 1 too, the status the test expects: the test judges its standard error as
// well, where the child's reports go whatever log_path the test's own options name.
MATCHER(HoldsNoSanitizerReport, "holds no sanitizer report") { return !vumo::testing::holds_sanitizer_report(arg); }

// The child's standard error holds `line` and no sanitizer report.
::testing::Matcher<const std::string&> PrintedAlone(const std::string& line) {
  return ::testing::AllOf(::testing::HasSubstr(line), HoldsNoSanitizerReport());
}

TEST(StderrLogger, InfoAndAboveOnlyAndFatalEndsTheProcess) {
  ::testing::internal::CaptureStderr();
  zub::vumo::Stderr().Debug("hidden line");
  zub::vumo::Stderr().Info("inbox found, recovering");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("hidden line"), std::string::npos);
  EXPECT_NE(printed.find("level=INFO msg=\"inbox found, recovering\""), std::string::npos) << printed;

  EXPECT_EXIT(
      {
        vumo::testing::sanitizer_reports_to_stderr();
        zub::vumo::Stderr().Fatal("failed to open account inbox", {{"error", "store closed"}});
      },
      ::testing::ExitedWithCode(1),
      PrintedAlone("level=FATAL msg=\"failed to open account inbox\" error=\"store closed\""));
}

// Each kind of report, as a sanitizer starts it, fails the death test above; the suppressions a
// clean process lists at its exit do not.
TEST(StderrLogger, TheDeathTestFailsOnEverySanitizerReport) {
  const std::string fatal = "level=FATAL msg=\"failed\"\n";
  const struct {
    const char* printed;
    bool clean;
  } cases[] = {
      {"", true},
      {"Suppressions used:\n  count      bytes template\n      1         64 libcares.so\n", true},
      {"==12==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000014\n", false},
      {"==12==ERROR: LeakSanitizer: detected memory leaks\n", false},
      {"logger.cpp:3:9: runtime error: signed integer overflow: 2147483647 + 1\n", false},
      {"==12==ERROR: UndefinedBehaviorSanitizer: SEGV on unknown address\n", false},
      {"WARNING: ThreadSanitizer: data race (pid=12)\n", false},
      {"==12==ERROR: ThreadSanitizer: requested allocation size exceeds maximum\n", false},
      {"FATAL: ThreadSanitizer: unexpected memory mapping 0x7f0000000000-0x7f0000001000\n", false},
      {"FATAL: ThreadSanitizer CHECK failed: tsan_rtl.cpp:10 \"((x)) != (0)\" (0x0, 0x0)\n", false},
      {"==12==Sanitizer CHECK failed: sanitizer_allocator.cpp:5 ((0)) != (0) (0, 0)\n", false},
      {"==12==AddressSanitizer: CHECK failed: asan_allocator.cpp:7 \"((m->chunk_state)) == ((3))\" (0x2, 0x3)\n", false},
      {"==12==LeakSanitizer has encountered a fatal error.\n", false},
      {"ThreadSanitizer: starting new threads after multi-threaded fork is not supported. Dying (set "
       "die_after_fork=0 to override)\n",
       false},
      {"==12==Shadow memory range interleaves with an existing memory mapping. ASan cannot proceed correctly. "
       "ABORTING.\n",
       false},
  };
  const auto matcher = PrintedAlone("level=FATAL msg=\"failed\"");
  for (const auto& c : cases) {
    EXPECT_EQ(matcher.Matches(fatal + c.printed), c.clean) << c.printed;
  }
}

TEST(StderrLogger, UnknownEnvironmentsWarnAndFallBackToProduction) {
  for (const char* name : {"Production", ""}) {
    ::testing::internal::CaptureStderr();
    const auto sets = zub::vumo::EndpointsFor(name);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("level=WARN msg=\"unsupported environment, defaulting to production\""), std::string::npos)
        << printed;
    EXPECT_EQ(sets.Production.Rpc, ::vumo::binding::account::TargetProduction.Rpc);
  }
  ::testing::internal::CaptureStderr();
  zub::vumo::EndpointsFor("production");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
