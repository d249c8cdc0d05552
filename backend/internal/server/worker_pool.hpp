#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zub::server {

// Handlers that may block run here. The queue is bounded: a request that cannot be queued is
// answered 503 rather than held in memory without limit.
class WorkerPool {
 public:
  // Starts up to `count` threads and returns how many started: a thread limit is survived.
  std::size_t Start(std::size_t count, std::size_t max_queued);
  bool Running() const { return !threads_.empty(); }
  // False when the queue is full or the pool stops.
  bool Post(std::function<void()> job);
  // Runs what is queued, then joins.
  void Stop();

 private:
  // A worker that runs out of jobs looks for the next one for a moment before it sleeps: a
  // request handed over then starts at once, where waking a sleeping thread on a busy machine
  // can take longer than the request itself. Few workers look at a time, bounding the cost.
  static constexpr std::size_t kMaxSpinning = 2;
  static constexpr std::chrono::microseconds kSpin{200};

  bool take_spinning(std::function<void()>& job);
  void work();

  std::vector<std::thread> threads_;  // touched only by Start and Stop
  std::size_t max_queued_ = 0;
  std::atomic<std::size_t> spinning_{0};
  std::atomic<std::size_t> queued_{0};  // jobs_.size() for the spinning workers' look
  std::mutex mutex_;  // guards the fields below
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
};

}  // namespace zub::server
