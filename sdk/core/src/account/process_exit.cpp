#include "account/process_exit.hpp"

#include <openssl/crypto.h>
#include <sqlcipher4/sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace vumo::core::account::process_exit {

namespace {

struct State {
  // Held by the exit handler while it stops the accounts, so that none is freed meanwhile.
  std::mutex enrolment_mutex;
  std::vector<std::function<void()>*> stops;

  std::mutex mutex;
  std::condition_variable changed;
  pid_t armed_pid = 0;
  bool exiting = false;        // the exit handler has begun
  std::size_t stores_open = 0;
  std::size_t in_library = 0;  // library work under way, callbacks it runs left out
  bool gave_up = false;        // the exit goes on: no library work begins any more
};

// Never destroyed: threads of ours may still look at it while the process ends.
State& state() {
  static State* const made = new State;
  return *made;
}

// This thread's share of the counts above, so that the exit handler does not wait for the
// very thread that runs it (exit called from a callback, or from library work).
thread_local std::size_t own_library = 0;
thread_local std::size_t own_in_application = 0;
thread_local bool exiting_thread = false;

// The process is ending and the stores and the crypto library are being torn down: this thread
// must not go on into anything of ours. It waits for the end of the process, which takes it too.
[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void at_exit() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    // A child forked without exec has none of the threads or accounts of its parent's copy.
    if (s.armed_pid != ::getpid()) return;
    s.exiting = true;
  }
  exiting_thread = true;
  {
    std::lock_guard enrolled(s.enrolment_mutex);
    for (std::function<void()>* stop : s.stops) {
      try {
        (*stop)();
      } catch (...) {
        // An account that cannot be shut down is waited for below like any other, bounded.
      }
    }
  }
  std::unique_lock lock(s.mutex);
  s.changed.wait_for(lock, kStoresClosedLimit, [&] {
    return s.in_library <= own_library && s.stores_open <= own_in_application + own_library;
  });
  s.gave_up = true;
  // Work that began before is let finish; none begins from here on.
  s.changed.wait_for(lock, kWorkEndedLimit, [&] { return s.in_library <= own_library; });
}

}  // namespace

void arm() {
  static const bool armed = [] {
    // Both register their exit handlers when first brought up; ours, registered after, runs
    // before them.
    (void)sqlite3_initialize();
    (void)OPENSSL_init_crypto(
        OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    {
      std::lock_guard lock(state().mutex);
      state().armed_pid = ::getpid();
    }
    return std::atexit(at_exit) == 0;
  }();
  (void)armed;
}

Enrolment::Enrolment(std::function<void()> stop) : stop_(std::move(stop)) {
  State& s = state();
  std::lock_guard lock(s.enrolment_mutex);
  s.stops.push_back(&stop_);
  enrolled_ = true;
}

void Enrolment::withdraw() {
  if (!enrolled_) return;
  State& s = state();
  std::lock_guard lock(s.enrolment_mutex);
  std::erase(s.stops, &stop_);
  enrolled_ = false;
}

OpenStore::OpenStore() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.stores_open;
}

OpenStore::~OpenStore() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  --s.stores_open;
  s.changed.notify_all();
}

LibraryWork::LibraryWork() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.gave_up) {
    if (exiting_thread) {
      abandoned_ = true;
      return;
    }
    lock.unlock();
    park();
  }
  ++s.in_library;
  ++own_library;
}

LibraryWork::~LibraryWork() {
  if (abandoned_) return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.exiting && own_library == 1 && !exiting_thread) {
    // The crypto library frees a thread's own state (its random generators) when the thread
    // ends, but not once its exit handler has run; this thread may end after that, or stay
    // parked, so its state is freed now, while the exit handler still waits for this work.
    lock.unlock();
    OPENSSL_thread_stop();
    lock.lock();
  }
  --s.in_library;
  --own_library;
  s.changed.notify_all();
}

InApplication::InApplication() {
  if (own_library == 0) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  --s.in_library;
  --own_library;
  ++own_in_application;
  counted_ = true;
  s.changed.notify_all();
}

InApplication::~InApplication() {
  if (!counted_) return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.gave_up) {
    lock.unlock();
    park();
  }
  ++s.in_library;
  ++own_library;
  --own_in_application;
}

}  // namespace vumo::core::account::process_exit
