#pragma once

// The library's threads stopped short of the store engine and the crypto library once the
// process ends and its exit can wait for them no longer.
//
// After the library's exit handler comes the store engine's and the crypto library's, which
// free their locks and state; a thread of ours that asks either of them for anything after
// that dies on a signal, which turns the program's own status into a crash. Every use of them
// is therefore made through a `Pass`: once the exit has halted the library, a thread that asks
// for one waits where it stands for the end of the process, and `halt` waits (bounded) for the
// passes already open on other threads to close. A pass costs the thread one ordered store and
// one load: no lock, nothing shared with other threads while the process runs.

#include <chrono>

namespace vumo::core::halt {

// Held around each use of the store engine or the crypto library. Nests.
class Pass {
 public:
  Pass() noexcept;
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
};

// True once the exit has halted the library: no pass opens any more but on the exiting thread.
bool halted() noexcept;

// The calling thread runs the process's exit: it is never stopped and never waited for (an
// exit handler of the application's that runs after the library's may still call it).
void mark_exiting_thread() noexcept;
bool on_exiting_thread() noexcept;

// Halts the library, then waits until no pass is open on any other thread, at most `limit`.
// True when none was left open.
bool halt(std::chrono::milliseconds limit);

// Waits for the end of the process, which takes this thread with it.
[[noreturn]] void park() noexcept;

}  // namespace vumo::core::halt
