// The halt is for good and process-wide, so each case runs in a child process
// of its own.

#include "halt/halt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vumo::core::halt {
namespace {

using namespace std::chrono_literals;

class Halt : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits with 0 when `check` holds, 1 otherwise: the child's verdict.
template <class Check>
[[noreturn]] void verdict(Check check) {
  std::_Exit(check() ? 0 : 1);
}

[[noreturn]] void halt_waiting_for_a_pass() {
  mark_exiting_thread();
  std::atomic<bool> inside{false}, left{false};
  std::thread holder([&] {
    const Pass pass;
    inside = true;
    // Held until the halt has begun, so that the halt has it to wait for.
    while (!halted()) std::this_thread::yield();
    left = true;
  });
  while (!inside) std::this_thread::yield();
  const bool closed = halt(std::chrono::minutes(5));
  const bool left_first = left.load();
  holder.join();
  verdict([&] { return closed && left_first; });
}

[[noreturn]] void halt_past_a_pass_never_closed() {
  mark_exiting_thread();
  std::atomic<bool> inside{false};
  std::thread([&] {
    const Pass pass;
    inside = true;
    park();
  }).detach();
  while (!inside) std::this_thread::yield();
  verdict([] { return !halt(20ms) && halted(); });
}

[[noreturn]] void halt_from_inside_a_pass() {
  mark_exiting_thread();
  bool through = false;
  {
    // Its own pass, open while it halts: it ran the exit from inside one.
    const Pass outer;
    const bool closed = halt(std::chrono::minutes(5));
    const Pass after;
    through = closed && on_exiting_thread();
  }
  verdict([&] { return through; });
}

[[noreturn]] void halt_after_threads_ended() {
  mark_exiting_thread();
  // Ended threads that held passes are not waited for, nor looked at.
  for (int i = 0; i < 8; ++i) std::thread([] { const Pass pass; }).join();
  verdict([] { return halt(std::chrono::minutes(5)); });
}

TEST_F(Halt, WaitsForAPassOpenOnAnotherThreadToClose) {
  EXPECT_EXIT(halt_waiting_for_a_pass(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Halt, GivesUpOnAPassThatStaysOpenAtItsBound) {
  EXPECT_EXIT(halt_past_a_pass_never_closed(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Halt, TheExitingThreadGoesOnAndIsNotWaitedFor) {
  EXPECT_EXIT(halt_from_inside_a_pass(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Halt, AThreadThatEndsWithdrawsFromTheWait) {
  EXPECT_EXIT(halt_after_threads_ended(), ::testing::ExitedWithCode(0), "");
}

TEST(HaltPass, NestsOnOneThread) {
  // Not halted in this process: passes open and close freely, nested.
  const Pass outer;
  {
    const Pass inner;
    EXPECT_FALSE(halted());
  }
  EXPECT_FALSE(on_exiting_thread());
}

}  // namespace
}  // namespace vumo::core::halt
