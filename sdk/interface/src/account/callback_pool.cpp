#include "account/callback_pool.hpp"

#include <boost/asio/post.hpp>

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
