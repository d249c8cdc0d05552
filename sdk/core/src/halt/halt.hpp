#pragma once

// The library's own threads stopped once the process ends and its exit can wait for them no
// longer; the application's threads never.
//
// Neither the store engine nor the crypto library is torn down at exit (see
// process_exit.hpp), so what a thread asks of them after the library's exit handler still
// works. What the halt keeps from the library's own threads is the rest of the process going
// away under them: the application's objects their callbacks reach, and the other libraries'
// static state their work reaches. Once the exit has halted the library, a thread the library
// started waits where it stands for the end of the process when it asks for a `Pass`, comes
// back from the application or begins more work of the library's; a thread the library did not
// start goes on, so that an application whose exit code joins its own threads still ends.
//
// On a thread of the application's a pass costs a thread-local lookup and a branch; on one of
// the library's, one sequentially consistent exchange on its own counter and a load of the
// halt's flag to open it, a release store to close it: nothing shared with other threads while
// the process runs.

#include <chrono>
#include <utility>

namespace vumo::core::halt {

// Held around each use of the store engine or the crypto library: engine work only, never a
// log line or a call into the application (a thread held there would hold the pass). Nests.
class Pass {
 public:
  Pass() noexcept;
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
};

// One call into the store engine or the crypto library under a pass of its own, so that what
// the caller does with its answer (an error it logs) is outside the pass.
template <class Call>
decltype(auto) within_pass(Call&& call) {
  const Pass pass;
  return std::forward<Call>(call)();
}

// True once the exit has halted the library.
bool halted() noexcept;

// The calling thread runs the process's exit: it is never stopped and never waited for (an
// exit handler of the application's that runs after the library's may still call it).
void mark_exiting_thread() noexcept;
bool on_exiting_thread() noexcept;

// First thing on every thread the library starts itself (the threads of its asio pools are
// known without it).
void mark_library_thread() noexcept;

// True on a thread the library started, unless it runs the process's exit: only such a thread
// is ever stopped.
bool stoppable() noexcept;

// Stops a stoppable thread for good once the library is halted; returns on any other.
void stop_here_if_halted() noexcept;

// Halts the library, then waits until no pass is open on a stoppable thread, at most `limit`.
// True when none was left open.
bool halt(std::chrono::milliseconds limit);

// Waits for the end of the process, which takes this thread with it.
[[noreturn]] void park() noexcept;

}  // namespace vumo::core::halt
