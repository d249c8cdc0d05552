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

// A thread the library starts, as every such thread begins.
template <class Body>
std::thread library_thread(Body body) {
  return std::thread([body = std::move(body)]() mutable {
    mark_library_thread();
    body();
  });
}

[[noreturn]] void halt_waiting_for_a_pass() {
  mark_exiting_thread();
  std::atomic<bool> inside{false}, left{false};
  std::thread holder = library_thread([&] {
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
  library_thread([&] {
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
  // A library thread that ended inside a pass it never closed (a thread cancelled or ended
  // by an exception's unwinding past it would look so): gone, it is not waited for.
  library_thread([] { new Pass; }).join();
  verdict([] { return halt(1s); });
}

[[noreturn]] void pass_after_the_halt() {
  mark_exiting_thread();
  (void)halt(std::chrono::minutes(5));
  // Counted once it got past: a library thread must not, the application's must.
  std::atomic<int> library_through{0}, application_through{0};
  std::atomic<bool> library_asked{false};
  library_thread([&] {
    library_asked = true;
    const Pass pass;
    ++library_through;
  }).detach();
  while (!library_asked) std::this_thread::yield();
  std::thread application([&] {
    for (int i = 0; i < 3; ++i) {
      const Pass pass;
      const Pass nested;
      ++application_through;
    }
    stop_here_if_halted();
    ++application_through;
  });
  application.join();
  // Given time to go on, had it not been stopped: a wrong pass shows, a right one never fails.
  std::this_thread::sleep_for(50ms);
  verdict([&] { return application_through == 4 && library_through == 0 && !stoppable(); });
}

[[noreturn]] void nested_passes() {
  mark_exiting_thread();
  std::atomic<bool> inside{false}, go_on{false};
  std::thread holder = library_thread([&] {
    const Pass outer;
    { const Pass inner; }
    inside = true;
    while (!go_on) std::this_thread::yield();
  });
  while (!inside) std::this_thread::yield();
  // The inner pass's close must not count the outer one closed; the outer's close must.
  const bool while_outer_open = halt(20ms);
  go_on = true;
  const bool once_closed = halt(std::chrono::minutes(5));
  holder.join();
  verdict([&] { return !while_outer_open && once_closed; });
}

TEST_F(Halt, WaitsForAPassOpenOnALibraryThreadToClose) {
  EXPECT_EXIT(halt_waiting_for_a_pass(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Halt, GivesUpOnAPassThatStaysOpenAtItsBound) {
  EXPECT_EXIT(halt_past_a_pass_never_closed(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Halt, TheExitingThreadGoesOnAndIsNotWaitedFor) {
  EXPECT_EXIT(halt_from_inside_a_pass(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Halt, ALibraryThreadThatEndedIsNotWaitedFor) {
  EXPECT_EXIT(halt_after_threads_ended(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Halt, APassAfterTheHaltStopsALibraryThreadAndNeverTheApplications) {
  EXPECT_EXIT(pass_after_the_halt(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Halt, NestedPassesCountAsOpenUntilTheOutermostCloses) {
  EXPECT_EXIT(nested_passes(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vumo::core::halt
