#include "account/callback_pool.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <utility>

namespace vumo::interface {

namespace {
// Events run one at a time; the other threads carry completions, so a few completions that
// block in exports neither hold up events nor each other.
constexpr std::size_t callback_threads = 4;
}  // namespace

CallbackPool::CallbackPool()
    : threads_(callback_threads),
      executor_(threads_.get_executor()),
      events_(boost::asio::make_strand(executor_)) {}

CallbackPool::~CallbackPool() { close(); }

void CallbackPool::post_event(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  boost::asio::post(events_, std::move(call));
}

namespace {

// Fulfilled when the last copy of the queued call goes: after it ran, or when a closing pool
// drops it unrun, so that the waiter never waits on a call that will not come.
struct RanSignal {
  std::promise<void> ran;
  ~RanSignal() { ran.set_value(); }
};

}  // namespace

void CallbackPool::run_event(std::function<void()> call) {
  if (running_in_this_thread()) {
    call();
    return;
  }
  auto signal = std::make_shared<RanSignal>();
  auto ran = signal->ran.get_future();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    boost::asio::post(events_, [call = std::move(call), signal = std::move(signal)]() mutable {
      auto keep = std::move(signal);
      call();
    });
  }
  ran.wait();
}

void CallbackPool::post_completion(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  boost::asio::post(threads_, std::move(call));
}

bool CallbackPool::running_in_this_thread() const { return executor_.running_in_this_thread(); }

void CallbackPool::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  threads_.join();
}

}  // namespace vumo::interface
