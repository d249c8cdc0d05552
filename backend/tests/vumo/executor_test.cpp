// The worker that takes incoming traffic off the accounts' callback threads.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/vumo/client.hpp"

namespace {

using zub::vumo::KeyedExecutor;

// Three threads race 200 tasks apiece onto four workers. The counts in inFlight show that tasks of
// one key do not overlap, and the numbers in seen show that they ran in the order they were
// submitted.
TEST(KeyedExecutor, KeepsEachSendersOrderWhileSubmittersRace) {
  KeyedExecutor executor(4);
  std::mutex mutex;
  std::map<std::string, std::vector<int>> seen;
  std::atomic<int> concurrentSameKey{0};
  std::map<std::string, std::atomic<int>> inFlight;
  // The keys go in before a thread starts, so the tasks' inFlight[key] finds an entry and does not
  // change the map while other workers read it.
  for (const char* key : {"a", "b", "c"}) inFlight[key] = 0;
  constexpr int kEach = 200;
  std::vector<std::thread> submitters;
  for (const std::string key : {"a", "b", "c"}) {
    submitters.emplace_back([&, key] {
      for (int i = 0; i < kEach; ++i) {
        executor.Submit(key, [&, key, i] {
          // fetch_add returns the count before the addition, so anything but 0 means another task
          // of the same key is still running.
          if (inFlight[key].fetch_add(1) != 0) ++concurrentSameKey;
          {
            std::lock_guard lock(mutex);
            seen[key].push_back(i);
          }
          inFlight[key].fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : submitters) t.join();
  executor.WaitIdle();
  EXPECT_EQ(concurrentSameKey.load(), 0);
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_EQ(seen[key].size(), static_cast<std::size_t>(kEach)) << key;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[key][i], i) << key;
  }
}

TEST(KeyedExecutor, ABlockedSenderDoesNotHoldUpOthersAndAFailingTaskDoesNotStopItsKey) {
  KeyedExecutor executor(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> otherRan;
  std::promise<void> afterThrowRan;
  // This task holds one of the two workers until release is set, so the three tasks below have to
  // get by on the other.
  executor.Submit("slow", [released] { released.wait(); });
  executor.Submit("fast", [] { throw std::runtime_error("handler failed"); });
  executor.Submit("fast", [&] { afterThrowRan.set_value(); });
  executor.Submit("other", [&] { otherRan.set_value(); });
  // Both finish while "slow" still holds its worker: no wait on a clock is needed.
  otherRan.get_future().wait();
  afterThrowRan.get_future().wait();
  release.set_value();
  executor.WaitIdle();
}

TEST(KeyedExecutor, ATaskMayReleaseTheLastOwnerOfItsExecutor) {
  auto executor = std::make_shared<KeyedExecutor>(2);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::weak_ptr<KeyedExecutor> watch = executor;
  // Timing decides which reset is last; if it is this one, the executor is destroyed inside its
  // own task.
  executor->Submit("k", [held = executor, done]() mutable {
    held.reset();
    done->set_value();
  });
  executor.reset();
  finished.wait();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
