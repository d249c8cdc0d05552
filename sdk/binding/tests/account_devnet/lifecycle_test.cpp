// Creating, configuring, readying and closing binding accounts against the devnet.

#include <filesystem>

#include "binding_devnet.hpp"

namespace vumo::binding::testing {
namespace {

using BindingAccountLifecycle = BindingDevnet;

TEST_F(BindingAccountLifecycle, SkipSetupBecomesReadyAndClosesOnce) {
  auto cfg = config("a");
  ::testing::internal::CaptureStdout();
  auto made = account::Account::New(std::move(cfg));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<account::Account> account = *made;
  EXPECT_TRUE(account->ready());
  EXPECT_NE(account->native(), nullptr);
  // The SDK's own lines reach the binding's logger.
  EXPECT_TRUE(log_.wait([&] { return !log_.lines.empty(); }));
  EXPECT_TRUE(account::pinned(account.get()));

  // The handler record is taken: a second configuration is refused and changes nothing.
  const auto again = account->Configure(config("b"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "account already configured");
  EXPECT_FALSE(again.error().IsStatus());
  EXPECT_EQ(account->config().StoragePath, store_path("a"));
  EXPECT_FALSE(std::filesystem::exists(store_path("b")));

  ASSERT_TRUE(account->Close());
  EXPECT_EQ(account->native(), nullptr);
  EXPECT_FALSE(account::pinned(account.get()));
  EXPECT_TRUE(account->Close());
}

TEST_F(BindingAccountLifecycle, PairingCodePathPrintsTheBannerAtInfoAndBecomesReady) {
  auto cfg = config("a");
  cfg.SkipSetup = false;
  ::testing::internal::CaptureStdout();
  auto made = account::Account::New(std::move(cfg));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE((*made)->ready());
  EXPECT_NE(printed.find(" BEGIN PAIRING CODE "), std::string::npos) << printed;
  EXPECT_NE(printed.find(" END PAIRING CODE "), std::string::npos) << printed;

  // The code is pending: asking again gives it once more.
  const auto code = (*made)->SDKPairingCode();
  ASSERT_TRUE(code) << code.error().Message();
  ASSERT_TRUE(code->has_value());
  EXPECT_NE(printed.find(code->value().substr(0, code->value().size() / 13)), std::string::npos);
  EXPECT_TRUE((*made)->Close());
}

TEST_F(BindingAccountLifecycle, PairingCodePathAtWarnPrintsNothing) {
  auto cfg = config("a");
  cfg.SkipSetup = false;
  cfg.LogLevel = LOG_WARN;
  ::testing::internal::CaptureStdout();
  auto made = account::Account::New(std::move(cfg));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE((*made)->ready());
  EXPECT_EQ(printed.find("PAIRING CODE"), std::string::npos) << printed;
  EXPECT_TRUE((*made)->Close());
}

TEST_F(BindingAccountLifecycle, FailedConfigurationGivesTheStatusAndNoAccount) {
  auto made = account::Account::New(config("missing/dir/store"));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().IsStatus());
  EXPECT_NE(made.error().Status(), 0u);
}

TEST_F(BindingAccountLifecycle, ReadyWaitGivesUpWhenTheRelayIsUnreachable) {
  auto cfg = config("a");
  cfg.Environment = withoutRelay();
  cfg.SkipSetup = false;
  cfg.ReadyTimeout = 300ms;
  auto made = account::Account::New(std::move(cfg));
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().IsStatus());
  EXPECT_EQ(made.error().Message(), "account not ready: timed out");
  EXPECT_TRUE(log_.logged(LOG_WARN, "giving up"));
}

TEST_F(BindingAccountLifecycle, SkipReadyReturnsBeforeAnyConnection) {
  auto cfg = config("a");
  cfg.Environment = withoutRelay();
  cfg.SkipReady = true;
  auto made = account::Account::New(std::move(cfg));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_FALSE((*made)->ready());
  EXPECT_TRUE((*made)->Close());
}

}  // namespace
}  // namespace vumo::binding::testing
