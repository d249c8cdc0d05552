#include "account/process_exit.hpp"

#include <sqlcipher4/sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "halt/halt.hpp"

namespace vumo::core::account::process_exit {

namespace {

// How often the exit looks again at the shutdowns it waits for (nothing tells it of their end).
constexpr std::chrono::milliseconds kLookAgain{5};

struct State {
  // Held by the exit handler while it reaches the accounts, so that none is freed meanwhile.
  std::mutex enrolment_mutex;
  std::vector<const Enrolment*> enrolled;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t stores_open = 0;
  std::size_t in_library = 0;  // library work under way, callbacks it runs left out
};

// Never destroyed: threads of ours may still look at it while the process ends.
State& state() {
  static State* const made = new State;
  return *made;
}

// Read before any lock is taken: a child forked without exec may find a lock held for good by
// a thread of its parent's that it does not have.
constinit std::atomic<pid_t> armed_pid{0};
constinit std::atomic<bool> stopped{false};

// The shutdowns the exit has begun: kept, never destroyed, since destroying an account's
// connection waits for its threads.
std::vector<std::shared_ptr<Shutdown>>& kept_shutdowns() {
  static auto* const kept = new std::vector<std::shared_ptr<Shutdown>>;
  return *kept;
}

// This thread's share of the counts above, so that the exit handler does not wait for the
// very thread that runs it (exit called from a callback, or from library work).
constinit thread_local std::size_t own_library = 0;
constinit thread_local std::size_t own_in_application = 0;

// Lets a shutdown's store go on a thread of its own, as library work the exit waits for
// (bounded). Not on the exiting thread: closing a store takes its engine's lock, which a
// thread of ours may hold while the application's log callback it calls waits for a lock the
// exiting thread holds (a logger's, taken on the application's way out).
void release_elsewhere(const std::shared_ptr<Shutdown>& shutdown) {
  try {
    std::thread([shutdown] {
      halt::mark_library_thread();
      const LibraryWork work;
      shutdown->release();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the store stays open, and the process takes it.
  }
}

void at_exit() {
  if (armed_pid.load() != ::getpid()) return;
  halt::mark_exiting_thread();
  stopped.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  State& s = state();
  std::vector<std::shared_ptr<Shutdown>>& shutdowns = kept_shutdowns();
  {
    std::lock_guard enrolled(s.enrolment_mutex);
    // Every account's callbacks first, so that none begins while others are being shut down.
    for (const Enrolment* enrolment : s.enrolled) enrolment->stop_callbacks();
    for (const Enrolment* enrolment : s.enrolled) {
      try {
        if (auto begun = enrolment->shut_down()) shutdowns.push_back(std::move(begun));
      } catch (...) {
        // An account that cannot be shut down holds its store: the wait below is bounded.
      }
    }
  }
  std::size_t unreleased = shutdowns.size();
  std::vector<bool> released(shutdowns.size(), false);
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (unreleased > 0) {
      lock.unlock();
      for (std::size_t i = 0; i < shutdowns.size(); ++i) {
        if (released[i] || !shutdowns[i]->ended()) continue;
        release_elsewhere(shutdowns[i]);
        released[i] = true;
        --unreleased;
      }
      lock.lock();
    }
    const bool settled = unreleased == 0 && s.in_library <= own_library &&
                         s.stores_open <= own_in_application + own_library;
    if (settled || std::chrono::steady_clock::now() >= deadline) break;
    s.changed.wait_for(lock, kLookAgain);
  }
  lock.unlock();
  // Its answer changes nothing: neither the store engine nor the crypto library is torn down
  // after this handler, so a thread of ours still inside one when the bound passes does no
  // harm there, and stops at its next pass.
  (void)halt::halt(kHaltLimit);
}

}  // namespace

void arm() {
  static const bool armed = [] {
    // The store engine is built without an exit handler, and the crypto library, brought up
    // when the library is loaded, has none (crypto/primitives.cpp); but where the application
    // brought the crypto library up before, it has one, and ours, registered after, runs
    // before it.
    (void)sqlite3_initialize();
    (void)state();
    (void)kept_shutdowns();
    armed_pid.store(::getpid());
    return std::atexit(at_exit) == 0;
  }();
  (void)armed;
}

bool callbacks_stopped() noexcept { return stopped.load(); }

Enrolment::Enrolment(std::function<void()> stop_callbacks, std::function<std::shared_ptr<Shutdown>()> shut_down)
    : stop_callbacks_(std::move(stop_callbacks)), shut_down_(std::move(shut_down)) {
  State& s = state();
  std::lock_guard lock(s.enrolment_mutex);
  s.enrolled.push_back(this);
  enrolled_ = true;
}

void Enrolment::withdraw() {
  if (!enrolled_) return;
  State& s = state();
  std::lock_guard lock(s.enrolment_mutex);
  std::erase(s.enrolled, this);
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
  halt::stop_here_if_halted();
  if (halt::halted()) {
    // The application's thread (a destroy) or the one that exits: left undone, returning.
    abandoned_ = true;
    return;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.in_library;
  ++own_library;
}

LibraryWork::~LibraryWork() {
  if (abandoned_) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  --s.in_library;
  --own_library;
  s.changed.notify_all();
}

InApplication::InApplication() {
  // Settled now, while the pools can still tell their own threads: the thread may come back
  // from the application only once the process is far into its exit.
  (void)halt::stoppable();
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
  // Back from the application after the halt: nothing of ours runs on a thread of ours any
  // more (but on the exiting thread, in an exit handler of the application's that runs later,
  // and on the application's own threads, which are never stopped).
  halt::stop_here_if_halted();
  if (!counted_) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.in_library;
  ++own_library;
  --own_in_application;
}

}  // namespace vumo::core::account::process_exit
