#pragma once

// The time source of the websocket client's waits (reconnect delays, ping, read deadline,
// answer deadlines). Injected so that tests drive it by hand instead of sleeping.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vumo::core::transport::websocket {

class Timer {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Timer() = default;
  // Monotonic time of this timer.
  virtual Duration now() const = 0;
  // Completes once `duration` has passed on this timer. Cancelled with the awaiting
  // coroutine, by an exception of boost::asio::error::operation_aborted.
  virtual boost::asio::awaitable<void> sleep(Duration duration) = 0;
};

// The steady clock and Asio's steady timers.
std::shared_ptr<Timer> make_steady_timer();

// Time that moves only when told to. Every sleep is recorded with the duration asked for.
class ManualTimer final : public Timer, public std::enable_shared_from_this<ManualTimer> {
 public:
  ManualTimer();
  ~ManualTimer() override;

  Duration now() const override;
  boost::asio::awaitable<void> sleep(Duration duration) override;

  // Moves time forward and wakes every sleep that is due.
  void advance(Duration duration);
  // Every duration asked for so far, in order.
  std::vector<Duration> requested() const;
  // Waits (in real time, at most `limit`) until a sleep whose duration satisfies `match` is
  // pending, and returns its duration; absent after `limit`.
  std::optional<Duration> wait_for_sleep(const std::function<bool(Duration)>& match,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Sleeper;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Duration now_{0};
  std::vector<Duration> requested_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace vumo::core::transport::websocket
