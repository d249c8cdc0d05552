// Two threads in the store engine at once, in an interleaving made, not waited for: the engine's
// mutexes are its default ones behind a wrapper that holds one thread, for good, just before it
// takes a lock; the other thread then does its part to the end. Nothing orders the two (they
// signal through relaxed atomics), so ThreadSanitizer sees the second thread's accesses against
// everything the held one did since it last left a lock the second one takes. Run by the
// suppression test under the project's suppressions, which reads what each plant reports:
//
//   teardown    A store is closed late while another thread tears the engine down as
//               SQLCipher's exit teardown would (sqlite3_shutdown() runs the same
//               sqlcipher_extra_shutdown()). The close is held about to take the private heap's
//               lock, having read the heap, which the teardown then resets: a race to report.
//   statistics  A store is opened while another thread opens and closes a store of its own. The
//               opening thread is held at its first lock after leaving the private heap's, having
//               updated the heap's statistics, as the other thread then does: a race on the
//               statistics alone, which the suppressions hide.

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "storage/connection.hpp"

// The amalgamation's own accessor for its internal locks; the index of the private heap's.
extern "C" sqlite3_mutex* sqlcipher_mutex(int mutex);
constexpr int kPrivateHeapMutex = 6;  // SQLCIPHER_MUTEX_MEM

namespace vumo::sanitizer_demonstration {

using core::storage::Connection;

sqlite3_mutex_methods engine_mutexes{};
sqlite3_mutex* private_heap_mutex = nullptr;
thread_local bool held_thread = false;

enum class HoldAt { Nothing, PrivateHeapLock, LockAfterPrivateHeap };
std::atomic<HoldAt> hold_at{HoldAt::Nothing};
std::atomic<bool> left_private_heap{false};
std::atomic<bool> held{false};

void hold_if_due(sqlite3_mutex* mutex) {
  if (!held_thread) return;
  const HoldAt at = hold_at.load(std::memory_order_relaxed);
  if ((at == HoldAt::PrivateHeapLock && mutex == private_heap_mutex) ||
      (at == HoldAt::LockAfterPrivateHeap && left_private_heap.load(std::memory_order_relaxed))) {
    held.store(true, std::memory_order_relaxed);
    // For good: the process ends with this thread here.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void enter(sqlite3_mutex* mutex) {
  hold_if_due(mutex);
  engine_mutexes.xMutexEnter(mutex);
}

int try_enter(sqlite3_mutex* mutex) {
  hold_if_due(mutex);
  return engine_mutexes.xMutexTry(mutex);
}

void leave(sqlite3_mutex* mutex) {
  engine_mutexes.xMutexLeave(mutex);
  if (held_thread && mutex == private_heap_mutex) left_private_heap.store(true, std::memory_order_relaxed);
}

// Waits for `flag` without ordering anything; false when it is not raised within a minute.
bool wait_for(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!flag.load(std::memory_order_relaxed)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

[[noreturn]] void fail(std::string_view why) {
  std::cerr << why << "\n";
  _exit(2);
}

Connection open_store(const std::filesystem::path& path) {
  const std::array<std::uint8_t, 32> key{1, 2, 3, 4, 5, 6, 7, 8};
  auto connection = Connection::open(path.string(), key);
  if (!connection) fail("cannot open the store: " + connection.error().text());
  return std::move(*connection);
}

}  // namespace vumo::sanitizer_demonstration

int main(int argc, char** argv) {
  using namespace vumo::sanitizer_demonstration;
  const std::string_view plant = argc == 2 ? argv[1] : "";
  if (plant != "teardown" && plant != "statistics") fail("usage: store_engine_race teardown|statistics");

  // The default mutexes are set by the engine's initialisation, and the engine is configured
  // only while it is shut down.
  if (sqlite3_initialize() != SQLITE_OK || sqlite3_shutdown() != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_GETMUTEX, &engine_mutexes) != SQLITE_OK || engine_mutexes.xMutexEnter == nullptr) {
    fail("cannot read the engine's mutexes");
  }
  sqlite3_mutex_methods wrapped = engine_mutexes;
  wrapped.xMutexEnter = enter;
  wrapped.xMutexTry = try_enter;
  wrapped.xMutexLeave = leave;
  if (sqlite3_config(SQLITE_CONFIG_MUTEX, &wrapped) != SQLITE_OK || sqlite3_initialize() != SQLITE_OK) {
    fail("cannot wrap the engine's mutexes");
  }
  private_heap_mutex = sqlcipher_mutex(kPrivateHeapMutex);

  const auto directory =
      std::filesystem::temp_directory_path() / ("vumo_store_engine_race_" + std::to_string(::getpid()));
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);

  std::thread first([&] {
    held_thread = true;
    if (plant == "teardown") {
      auto connection = open_store(directory / "closed.db");
      hold_at.store(HoldAt::PrivateHeapLock, std::memory_order_relaxed);
      Connection::close(std::move(connection));
    } else {
      hold_at.store(HoldAt::LockAfterPrivateHeap, std::memory_order_relaxed);
      open_store(directory / "opened.db");
    }
    fail("the first thread was never held");
  });
  first.detach();
  if (!wait_for(held)) fail("the first thread was not held");

  std::atomic<bool> done{false};
  std::thread second([&] {
    if (plant == "teardown") {
      sqlite3_shutdown();
    } else {
      Connection::close(open_store(directory / "other.db"));
    }
    done.store(true, std::memory_order_relaxed);
  });
  second.detach();
  if (!wait_for(done)) fail("the second thread did not end");
  std::filesystem::remove_all(directory);
  // Nothing more runs: the held thread would go on into what the second one left.
  _exit(0);
}
