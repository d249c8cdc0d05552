#include "account/process_exit.hpp"

#include <openssl/crypto.h>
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
  s.exiting = true;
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
  s.gave_up = true;
  lock.unlock();
  (void)halt::halt(kHaltLimit);
}

}  // namespace

void arm() {
  static const bool armed = [] {
    // Both register their exit handlers when first brought up; ours, registered after, runs
    // before them.
    (void)sqlite3_initialize();
    (void)OPENSSL_init_crypto(
        OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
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
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.gave_up) {
    if (halt::on_exiting_thread()) {
      abandoned_ = true;
      return;
    }
    lock.unlock();
    halt::park();
  }
  ++s.in_library;
  ++own_library;
}

LibraryWork::~LibraryWork() {
  if (abandoned_) return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.exiting && own_library == 1 && !halt::on_exiting_thread()) {
    // The crypto library frees a thread's own state (its random generators) when the thread
    // ends, but not once its exit handler has run; this thread may end after that, or stay
    // parked, so its state is freed now, while the crypto library is still there (a pass: not
    // once the library is halted).
    lock.unlock();
    {
      const halt::Pass pass;
      OPENSSL_thread_stop();
    }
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
  // Back from the application after the halt: nothing of ours runs on this thread any more
  // (but on the exiting thread, in an exit handler of the application's that runs later).
  const bool exiting_thread = halt::on_exiting_thread();
  if (halt::halted() && !exiting_thread) halt::park();
  if (!counted_) return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.gave_up && !exiting_thread) {
    lock.unlock();
    halt::park();
  }
  ++s.in_library;
  ++own_library;
  --own_in_application;
}

}  // namespace vumo::core::account::process_exit
