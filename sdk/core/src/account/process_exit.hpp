#pragma once

// What the library does when its process exits while it still has work in hand.
//
// A process ends with exit() (or a return from main) on whichever thread calls it, a thread of
// the library's among them (from a callback), while the library's other threads go on. The exit
// handlers run in the reverse order of their registration: the store engine's and the crypto
// library's free their locks and state, and a thread of ours that writes a store or asks for
// random bytes after them dies on a signal, which turns the program's own status into a crash.
// So the first configure registers one handler after theirs, which therefore runs before them.
// It
// - first stops every account from beginning a callback of the application's (on_log
//   included): whatever the application destroyed on its way out is not called into;
// - then shuts every account down at once, and waits until each has, its stores are closed
//   and no delivery or destroy of ours is under way, but never longer than kShutdownLimit:
//   a thread held in an application's callback, or the very thread that runs the exit, is not
//   waited for past it;
// - then halts the library (halt/halt.hpp): no thread of ours asks the store engine or the
//   crypto library for anything any more, and those already inside are waited for, at most
//   kHaltLimit. A thread that comes back from an application's callback, or would begin more
//   work of ours, waits there for the end of the process.
// Nothing is lost: an event handed out but not yet retired stays stored and comes again.

#include <chrono>
#include <functional>
#include <memory>

namespace vumo::core::account::process_exit {

// How long the exit handler waits for the accounts to shut down, their stores to close and
// the work of ours under way to end; then how long for the threads still inside the store
// engine or the crypto library once it has halted the library.
inline constexpr std::chrono::milliseconds kShutdownLimit{2000};
inline constexpr std::chrono::milliseconds kHaltLimit{1000};

// Registers the exit handler, once per process, behind the store engine's and the crypto
// library's own (both are brought up first, so that they have registered theirs). From the
// first configure on: a process that never configures has nothing to wait for.
void arm();

// True once the process has begun to exit: no callback of the application's begins any more.
bool callbacks_stopped() noexcept;

// An account's shutdown as the exit handler runs it: begun without waiting, then asked whether
// it has ended. It holds what it needs itself, so the account may be freed meanwhile.
class Shutdown {
 public:
  virtual ~Shutdown() = default;
  // True once the account's connection and tasks have ended. Never blocks.
  virtual bool ended() = 0;
  // Lets the account's store go (closed once its last user lets go). Only once ended.
  virtual void release() = 0;
};

// An account the exit handler reaches. Both are called on the exiting thread, unless the
// enrolment has been withdrawn first, and neither may block: `stop_callbacks` (no callback of
// the account begins any more), then `shut_down`, which returns the shutdown begun, or null
// when the account is not configured (or is being shut down already). Withdrawing waits while
// the handler calls them, so that they never run on an account being destroyed.
class Enrolment {
 public:
  Enrolment(std::function<void()> stop_callbacks, std::function<std::shared_ptr<Shutdown>()> shut_down);
  ~Enrolment() { withdraw(); }
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(const Enrolment&) = delete;
  void withdraw();

  void stop_callbacks() const { stop_callbacks_(); }
  std::shared_ptr<Shutdown> shut_down() const { return shut_down_(); }

 private:
  std::function<void()> stop_callbacks_;
  std::function<std::shared_ptr<Shutdown>()> shut_down_;
  bool enrolled_ = false;
};

// A store open for an account, from before it is opened until after it is closed.
class OpenStore {
 public:
  OpenStore();
  ~OpenStore();
  OpenStore(const OpenStore&) = delete;
  OpenStore& operator=(const OpenStore&) = delete;
};

// Work of the library on a thread that is not the application's call: a delivery, the freeing
// of an account after its last callback, a destroy. Begun once the exit handler has halted the
// library, it never begins: the thread stops here for good.
class LibraryWork {
 public:
  LibraryWork();
  ~LibraryWork();
  LibraryWork(const LibraryWork&) = delete;
  LibraryWork& operator=(const LibraryWork&) = delete;

  // True on the exiting thread itself once the exit handler has run (an exit handler of the
  // application's that runs after ours): the work is to be left undone, since stopping that
  // thread would hang the exit.
  bool abandoned() const { return abandoned_; }

 private:
  bool abandoned_ = false;
};

// Around every call into the application from a thread of the library (a callback, on_log, a
// completion, the integrity callback): while it runs, its thread is the application's, which
// the exit handler does not wait for (it may be the thread that exits, or held there for good);
// once it returns after the handler has halted the library, the thread stops there for good
// instead of going back into the library.
class InApplication {
 public:
  InApplication();
  ~InApplication();
  InApplication(const InApplication&) = delete;
  InApplication& operator=(const InApplication&) = delete;

 private:
  bool counted_ = false;
};

}  // namespace vumo::core::account::process_exit
