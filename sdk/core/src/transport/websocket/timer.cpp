/*
 * Supplies two time sources behind one interface: the real steady clock, and a clock that stands
 * still until it is advanced. A manual sleep records its request, registers a sleeper and
 * suspends; advancing the clock signals the sleepers that are due, and each coroutine then removes
 * its own entry. One mutex guards the manual clock's time, request log and sleeper list.
 */
#include "transport/websocket/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vumo::core::transport::websocket {

namespace asio = boost::asio;

namespace {

class SteadyTimer final : public Timer {
 public:
  Duration now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }

  asio::awaitable<void> sleep(Duration duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Timer> make_steady_timer() { return std::make_shared<SteadyTimer>(); }

struct ManualTimer::Sleeper {
  Duration deadline;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  // Room for one signal lets a wake sent before the coroutine starts receiving be kept rather than
  // lost.
  Sleeper(const asio::any_io_executor& executor, Duration due) : deadline(due), wake(executor, 1) {}
};

ManualTimer::ManualTimer() = default;
ManualTimer::~ManualTimer() = default;

Timer::Duration ManualTimer::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualTimer::sleep(Duration duration) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Sleeper> sleeper;
  {
    std::lock_guard lock(mutex_);
    requested_.push_back(duration);
    // A zero or negative duration is recorded but never registered, so wait_for_sleep cannot match
    // it.
    if (duration <= Duration::zero()) {
      changed_.notify_all();
      co_return;
    }
    sleeper = std::make_shared<Sleeper>(executor, now_ + duration);
    sleepers_.push_back(sleeper);
    changed_.notify_all();
  }
  // Unregisters on normal wake and on cancellation alike; it takes the mutex itself, so the lock
  // above must be released first.
  struct Forget {
    ManualTimer* timer;
    std::shared_ptr<Sleeper> sleeper;
    ~Forget() {
      std::lock_guard lock(timer->mutex_);
      std::erase(timer->sleepers_, sleeper);
    }
  } forget{this, sleeper};
  // A cancelled receive throws operation_aborted, which is the cancellation of the sleep.
  co_await sleeper->wake.async_receive(asio::use_awaitable);
}

void ManualTimer::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  for (const auto& sleeper : sleepers_) {
    // A sleeper already signalled but not yet resumed has a full channel, so a second signal is
    // simply refused.
    if (sleeper->deadline <= now_) sleeper->wake.try_send(boost::system::error_code{});
  }
}

std::vector<Timer::Duration> ManualTimer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

std::optional<Timer::Duration> ManualTimer::wait_for_sleep(const std::function<bool(Duration)>& match,
                                                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Duration> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& sleeper : sleepers_) {
      // Matches on time remaining, not the duration requested: a 10 s sleep after a 4 s advance is
      // seen as 6 s.
      if (match(sleeper->deadline - now_)) {
        found = sleeper->deadline - now_;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace vumo::core::transport::websocket
