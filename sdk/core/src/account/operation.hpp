#pragma once

// How an account operation hands back its one result: a completion called exactly once, on
// the runtime thread that ran the operation (or on the caller's thread when the entry can
// answer at once), and the one-slot channel a blocking caller waits on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "error/sdk_error.hpp"

namespace vumo::core::account {

template <class T>
using Completion = std::function<void(Result<T>)>;

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<T>> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

// The sending end. Every copy of a completion made by `deliver_result` shares one sender;
// when the last copy goes without having sent, the channel is closed and the waiting caller
// learns that no result will come.
template <class T>
class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ~ResultSender() {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->changed.notify_all();
  }
  ResultSender(const ResultSender&) = delete;
  ResultSender& operator=(const ResultSender&) = delete;

  // False (the result is dropped) when the caller stopped waiting or a result was sent already.
  bool send(Result<T> result) {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->value) return false;
    state_->value.emplace(std::move(result));
    state_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end, held by the one caller that waits.
template <class T>
class ResultReceiver {
 public:
  explicit ResultReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ~ResultReceiver() { let_go(); }
  ResultReceiver(ResultReceiver&&) noexcept = default;
  // The channel this receiver held is let go, so its sender learns nobody waits any more.
  ResultReceiver& operator=(ResultReceiver&& other) noexcept {
    if (this != &other) {
      let_go();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // Waits without a deadline; HTTPRequestConnectionTimeout when the completion was dropped
  // unsent.
  Result<T> wait() { return wait_until(std::nullopt); }

  // Waits until `deadline` of the steady clock at most; HTTPRequestConnectionTimeout when it
  // passes first or the completion was dropped unsent. A result that arrives later is dropped.
  Result<T> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return state_->value.has_value() || state_->sender_gone; };
    if (deadline) {
      state_->changed.wait_until(lock, *deadline, ready);
    } else {
      state_->changed.wait(lock, ready);
    }
    if (state_->value) {
      Result<T> result = std::move(*state_->value);
      state_->value.reset();
      state_->receiver_gone = true;
      return result;
    }
    state_->receiver_gone = true;
    return fail(SdkErrorKind::HTTPRequestConnectionTimeout);
  }

 private:
  void let_go() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A completion that sends into a new one-slot channel, and the channel's receiving end.
template <class T>
std::pair<Completion<T>, ResultReceiver<T>> deliver_result() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  auto sender = std::make_shared<ResultSender<T>>(state);
  Completion<T> completion = [sender](Result<T> result) { sender->send(std::move(result)); };
  return {std::move(completion), ResultReceiver<T>(std::move(state))};
}

// The completion of an identity execution the account starts on its own: a failure is
// logged, nobody else learns of it.
void log_operation_error(Result<void> result);

namespace operation {

// The network-corrected now in whole Unix seconds: the time every operation stamps.
std::int64_t network_now_seconds();

}  // namespace operation

}  // namespace vumo::core::account
