#include "internal/server/worker_pool.hpp"

#include <system_error>

#include "internal/logging/logging.hpp"

namespace zub::server {

using logging::Attr;

std::size_t WorkerPool::Start(std::size_t count, std::size_t max_queued) {
  max_queued_ = max_queued;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
      logging::Default()->Warn("could not start a worker thread", {Attr("error", error.what()),
                                                                   Attr("started", static_cast<std::int64_t>(i))});
      break;
    }
  }
  return threads_.size();
}

bool WorkerPool::Post(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || jobs_.size() >= max_queued_) return false;
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    wake = jobs_.size() > spinning_.load();
  }
  if (wake) ready_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

bool WorkerPool::take_spinning(std::function<void()>& job) {
  if (spinning_.fetch_add(1) >= kMaxSpinning) {
    --spinning_;
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + kSpin;
  bool taken = false;
  // Where the clock is read through a system call (some virtual machines), reading it on every
  // turn would make the spin a stream of system calls; every 64th turn keeps the bound.
  for (unsigned turn = 1; !taken && ((turn & 63) != 0 || std::chrono::steady_clock::now() < until); ++turn) {
    if (queued_.load(std::memory_order_relaxed) > 0) {
      std::lock_guard lock(mutex_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.store(jobs_.size(), std::memory_order_relaxed);
        taken = true;
      }
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  --spinning_;  // before sleeping, the queue is looked at again under the lock
  return taken;
}

void WorkerPool::work() {
  while (true) {
    std::function<void()> job;
    if (!take_spinning(job)) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
    }
    job();  // jobs catch their own failures
  }
}

}  // namespace zub::server
