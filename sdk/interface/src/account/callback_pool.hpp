#pragma once

// The threads on which an account's callbacks and completions run. They are not the
// runtime's: a callback may call a blocking export, whose operation then still finds runtime
// threads (and the relay client's threads) free to answer it. A callback that does not return
// holds its own thread and whatever was queued behind it on its serial queue, nothing else: a
// call that finds every thread busy gets a thread of its own.

#include <functional>
#include <memory>

namespace vumo::interface {

class CallbackPool {
 public:
  // Calls that run one at a time, in the order they were posted.
  class Serial;

  CallbackPool();
  // Closes the pool.
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  std::shared_ptr<Serial> make_serial();

  // Runs `call` side by side with every other call. Dropped once the pool is closing.
  void post(std::function<void()> call);
  // Runs `call` after every call posted to `serial` before it. Dropped once the pool is closing.
  void post(const std::shared_ptr<Serial>& serial, std::function<void()> call);
  // Calls `call` on this thread unless the pool is closing, and answers whether it did. What
  // it lets through counts as started before a close that follows.
  bool admit(const std::function<void()>& call);

  // True on one of the pool's threads.
  bool running_in_this_thread() const;

  // Takes no more calls and returns once none can start any more. Calls running when it is
  // called are not waited for, and what is queued behind them on a serial queue is dropped;
  // everything else already queued runs first. True when no call is running any more;
  // otherwise `after_last` runs, on a thread of its own, once the last of them has returned.
  // Once only; not from one of the pool's threads.
  bool close(std::function<void()> after_last = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vumo::interface
