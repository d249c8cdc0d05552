// The bridge's standard-error log.

#include <gtest/gtest.h>

#include "internal/vumo/client.hpp"

namespace {

TEST(StderrLogger, InfoAndAboveOnlyAndFatalEndsTheProcess) {
  ::testing::internal::CaptureStderr();
  zub::vumo::Stderr().Debug("hidden line");
  zub::vumo::Stderr().Info("inbox found, recovering");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("hidden line"), std::string::npos);
  EXPECT_NE(printed.find("level=INFO msg=\"inbox found, recovering\""), std::string::npos) << printed;

  EXPECT_EXIT(zub::vumo::Stderr().Fatal("failed to open account inbox", {{"error", "store closed"}}),
              ::testing::ExitedWithCode(1), "level=FATAL msg=\"failed to open account inbox\" error=\"store closed\"");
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
