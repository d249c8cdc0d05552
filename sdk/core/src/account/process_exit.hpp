#pragma once

// What the library does when its process exits while it still has work in hand.
//
// A process ends with exit() (or a return from main) on whichever thread calls it, a thread of
// the library's among them (from a callback), while the library's other threads and the
// application's go on. Nothing the exit handlers tear down is left to any of them: the store
// engine is built without its exit handler, and the crypto library is brought up when the
// library is loaded, with none (crypto/primitives.cpp), so both keep working for every thread
// until the process is gone. The first configure registers one handler of the library's. It
// - first stops every account from beginning a callback of the application's (on_log
//   included);
// - then shuts every account down at once, and waits until each has, its stores are closed
//   and no delivery or destroy of ours is under way, but never longer than kShutdownLimit:
//   a thread held in an application's callback, or the very thread that runs the exit, is not
//   waited for past it;
// - then halts the library (halt/halt.hpp): a thread the library started stops for good at its
//   next use of the store engine or the crypto library, its return from an application's
//   callback, or the start of more work of the library's, before the rest of the process (the
//   application's objects, other libraries' static state) goes away under it. The application's
//   threads are never stopped: what they call returns.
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
// library, it never begins: a thread of the library's stops here for good, and on the
// application's threads and the exiting thread it is abandoned.
class LibraryWork {
 public:
  LibraryWork();
  ~LibraryWork();
  LibraryWork(const LibraryWork&) = delete;
  LibraryWork& operator=(const LibraryWork&) = delete;

  // True, once the exit handler has halted the library, on a thread that is not stopped: the
  // exiting thread (an exit handler of the application's that runs after ours) or one of the
  // application's. The work is to be left undone, since stopping that thread would hang the
  // exit or the application's own join; the process takes what is left.
  bool abandoned() const { return abandoned_; }

 private:
  bool abandoned_ = false;
};

// Around every call into the application from a thread of the library (a callback, on_log, a
// completion, the integrity callback): while it runs, its thread is the application's, which
// the exit handler does not wait for (it may be the thread that exits, or held there for good);
// once it returns after the handler has halted the library, a thread the library started stops
// there for good instead of going back into the library.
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
