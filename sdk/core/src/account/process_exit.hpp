#pragma once

// What the library does when its process exits while it still has work in hand.
//
// A process ends with exit() (or a return from main) on whichever thread calls it, while the
// library's own threads go on. The exit handlers run in the reverse order of their
// registration: the store engine's and the crypto library's free their locks and state, and a
// thread of ours that writes a store or asks for random bytes after them dies on a signal,
// which turns the program's own status into a crash. So the first configure registers one
// handler after theirs, which therefore runs before them: it shuts every account down as
// destroy does, waits (bounded) until no store is open any more and no thread of ours is at
// work in one, and from then on stops any thread that would go back into the library (a
// callback returning, a delivery starting, an account being freed) where it stands, until the
// process is gone. Nothing is lost: an event handed out but not yet retired stays stored and
// comes again.

#include <chrono>
#include <functional>

namespace vumo::core::account::process_exit {

// How long the exit handler waits for the stores to close once the accounts are shut down,
// and then for work already under way to finish, before it lets the exit go on.
inline constexpr std::chrono::milliseconds kStoresClosedLimit{2000};
inline constexpr std::chrono::milliseconds kWorkEndedLimit{1000};

// Registers the exit handler, once per process, behind the store engine's and the crypto
// library's own (both are brought up first, so that they have registered theirs). From the
// first configure on: a process that never configures has nothing to wait for.
void arm();

// An account the exit handler shuts down: `stop` is called on the exiting thread, at most once,
// unless the enrolment has been withdrawn first. Withdrawing waits while the handler is
// stopping accounts, so that `stop` never runs on an account being destroyed.
class Enrolment {
 public:
  explicit Enrolment(std::function<void()> stop);
  ~Enrolment() { withdraw(); }
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(const Enrolment&) = delete;
  void withdraw();

 private:
  std::function<void()> stop_;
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
// of an account after its last callback. Begun once the exit handler has given up waiting, it
// never begins: the thread stops here for good.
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

// Around an application callback made from library work: while it runs, its thread is the
// application's, which the exit handler does not wait for (it may be the thread that exits);
// once it returns after the handler has given up, the thread stops there for good instead of
// going back to the store.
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
