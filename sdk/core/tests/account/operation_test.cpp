// How one operation result reaches the caller waiting for it: the one-slot channel behind a
// blocking call, and the completion that only logs.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "account/operation.hpp"
#include "log/log.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::core::account {
namespace {

using namespace std::chrono_literals;

TEST(ResultChannel, TheFirstResultReachesTheWaitingCallerAndLaterOnesAreDropped) {
  // The test keeps its own copy of the completion while the thread works on another, so the wait
  // below can't end because the last sender went away. It has to end through a delivered result.
  auto [completion, receiver] = deliver_result<int>();
  // Delivered from another thread while the caller waits, as an operation body does.
  std::thread body([completion = completion] {
    // The slot takes 7 here. The error on the next line comes second, so the caller must still
    // read 7 below.
    completion(7);
    completion(fail(SdkErrorKind::KeyPairNotFound));
  });
  auto result = receiver.wait();
  body.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
}

TEST(ResultChannel, AnErrorCrossesUnchanged) {
  auto [completion, receiver] = deliver_result<void>();
  completion(fail(SdkErrorKind::AccountNotConfigured));
  // The result is in the slot before anyone waits, so this returns at once. The scaled deadline
  // just bounds a failing run.
  auto result = receiver.wait_until(std::chrono::steady_clock::now() + vumo::test::scaled(5s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SdkErrorKind::AccountNotConfigured);
}

TEST(ResultChannel, ACompletionDroppedUnsentEndsTheWaitWithATimeout) {
  auto [completion, receiver] = deliver_result<int>();
  // The completion is moved, not copied, so the thread holds the last sender. Setting it to
  // nullptr destroys that sender with nothing sent. wait() has no deadline of its own here, so a
  // copy left in the test would keep the channel open.
  std::thread body([completion = std::move(completion)]() mutable { completion = nullptr; });
  auto result = receiver.wait();
  body.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SdkErrorKind::HTTPRequestConnectionTimeout);
}

TEST(ResultChannel, APassedDeadlineGivesATimeoutUnlessTheResultIsThereAlready) {
  const auto past = std::chrono::steady_clock::now() - 1s;
  {
    auto [completion, receiver] = deliver_result<int>();
    // The slot is empty and the deadline already lies a second back, so the wait must give up at
    // once.
    auto result = receiver.wait_until(past);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SdkErrorKind::HTTPRequestConnectionTimeout);
    // The operation goes on and answers late: its result is dropped, nothing breaks.
    completion(3);
  }
  {
    auto [completion, receiver] = deliver_result<int>();
    // Sending before the wait is what separates this case from the one above: a ready result wins
    // over a passed deadline.
    completion(4);
    auto result = receiver.wait_until(past);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 4);
  }
}

TEST(ResultChannel, TheSenderLearnsWhenNobodyWaitsAnyMore) {
  auto state = std::make_shared<detail::ChannelState<int>>();
  ResultSender<int> sender(state);
  {
    ResultReceiver<int> receiver(state);
    auto other = deliver_result<int>();
    // A receiver moved over another lets the other's channel go.
    receiver = std::move(other.second);
    // The receiver object is still alive here but now belongs to the other channel, so the false
    // must come from the move assignment and not from a destructor.
    EXPECT_FALSE(sender.send(1));
  }
  auto fresh = std::make_shared<detail::ChannelState<int>>();
  // The second way to lose the receiver: its destructor runs at the closing brace below, before
  // the send.
  ResultSender<int> fresh_sender(fresh);
  { ResultReceiver<int> receiver(fresh); }
  EXPECT_FALSE(fresh_sender.send(2));
}

struct LogLine {
  log::Level level;
  std::string target;
  std::string text;
};

TEST(LogOperationError, AFailureIsLoggedAsAWarningAndASuccessIsNot) {
  // The sink lambda captures nothing, so what it writes to has static storage.
  static std::mutex mutex;
  static std::vector<LogLine> lines;
  log::reset_for_tests();
  ASSERT_TRUE(log::install_sink(
      [](log::Level level, std::string_view target, std::string_view text) {
        std::lock_guard lock(mutex);
        lines.push_back({level, std::string(target), std::string(text)});
      },
      log::Level::Trace));
  // An empty Result<void> is a success. It must add no line, even with the sink taking everything
  // from Trace up, so the single line counted below belongs to the failure.
  log_operation_error({});
  log_operation_error(fail(SdkErrorKind::KeyPairNotFound));
  log::reset_for_tests();
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "vumo_sdk::account::account");
  EXPECT_EQ(lines[0].text, "failed to execute operation: " + SdkError(SdkErrorKind::KeyPairNotFound).text());
}

}  // namespace
}  // namespace vumo::core::account
