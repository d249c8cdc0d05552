#pragma once

// The account's shutdown signal: one sender, any number of listeners, each a background task
// of the account. A listener wakes when the signal is sent or when the sender is gone, and
// stops counting as a listener once its task lets go of it, which is how shutdown learns that
// every task has ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vumo::core::account {

class ShutdownSignal {
 public:
  class Listener;

  ShutdownSignal() = default;
  // Wakes every listener left, as a closed channel would.
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // A listener whose wait runs on `executor`, which must be a strand (or a single thread):
  // the wake-up is posted there.
  std::shared_ptr<Listener> listen(boost::asio::any_io_executor executor);

  // Sends the signal to every listener still held; returns how many there were.
  std::size_t send();

 private:
  std::mutex mutex_;  // guards listeners_
  std::vector<std::weak_ptr<Listener>> listeners_;
};

class ShutdownSignal::Listener {
 public:
  explicit Listener(boost::asio::any_io_executor executor);
  ~Listener();
  // Completes once the signal was sent or the sender is gone; cancellable.
  boost::asio::awaitable<void> wait();

 private:
  friend class ShutdownSignal;
  void wake();
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

}  // namespace vumo::core::account
