/*
 * Wakes waiting tasks by posting to each listener's executor, and counts them through weak
 * references. The list only observes listeners, so one that its task has let go drops out of the
 * next count. The mutex covers the list alone; a channel is used only on its own executor.
 */
#include "account/shutdown_signal.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>

namespace vumo::core::account {

namespace asio = boost::asio;

struct ShutdownSignal::Listener::Channel {
  // The buffer keeps a wake-up that runs before `wait()` is reached, so the signal is not lost.
  explicit Channel(asio::any_io_executor executor) : executor(executor), channel(executor, 8) {}
  asio::any_io_executor executor;
  // Touched only on `executor`: Asio's channels are not safe across threads.
  asio::experimental::channel<void(boost::system::error_code)> channel;
};

ShutdownSignal::Listener::Listener(asio::any_io_executor executor) : channel_(std::make_unique<Channel>(executor)) {}

ShutdownSignal::Listener::~Listener() = default;

asio::awaitable<void> ShutdownSignal::Listener::wait() {
  // `as_tuple` delivers the error as a value, so a cancelled receive does not throw here.
  co_await channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

void ShutdownSignal::Listener::wake() { channel_->channel.try_send(boost::system::error_code{}); }

ShutdownSignal::~ShutdownSignal() { send(); }

std::shared_ptr<ShutdownSignal::Listener> ShutdownSignal::listen(asio::any_io_executor executor) {
  auto listener = std::make_shared<Listener>(executor);
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
  listeners_.push_back(listener);
  return listener;
}

std::size_t ShutdownSignal::send() {
  std::vector<std::shared_ptr<Listener>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : listeners_) {
      if (auto listener = weak.lock()) live.push_back(std::move(listener));
    }
  }
  for (const auto& listener : live) {
    // Holding only a weak reference lets the listener's task end (and stop counting)
    // before the wake-up runs.
    asio::post(listener->channel_->executor, [weak = std::weak_ptr<Listener>(listener)] {
      if (auto held = weak.lock()) held->wake();
    });
  }
  // Zero means that no task held a listener when the list was read.
  return live.size();
}

}  // namespace vumo::core::account
