#pragma once

// The threads on which an account's callbacks and completions run. They are not the
// runtime's: a callback may call a blocking export, whose operation then still finds runtime
// threads (and the relay client's threads) free to answer it. A callback that does not return
// holds its own thread and whatever was queued behind it on its serial queue, nothing else.
// Conversation deliveries share a bounded number of threads; beyond it they wait their turn,
// in the order they came. Everything else (the serial queues, completions) gets a thread of
// its own whenever every thread is busy, however many deliveries are held.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vumo::interface {

// How many conversation deliveries of one account run at once.
std::size_t callback_delivery_limit();

class CallbackPool {
 public:
  // Calls that run one at a time, in the order they were posted.
  class Serial;

  explicit CallbackPool(std::size_t delivery_limit = callback_delivery_limit());
  // Closes the pool.
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  std::shared_ptr<Serial> make_serial();

  // Runs `call` side by side with every other call. Dropped once the pool is closing.
  void post(std::function<void()> call);
  // Runs `call` after every call posted to `serial` before it. Dropped once the pool is closing.
  void post(const std::shared_ptr<Serial>& serial, std::function<void()> call);
  // Runs `call` as the answer of an asynchronous call: never dropped while the pool exists.
  // Once the pool is closing it still runs on a thread of the pool, before `after_last`.
  void post_completion(std::function<void()> call);
  // Runs one conversation's delivery: at most the delivery limit of them run at once, the
  // others wait, in the order they were posted. The delivery calls the application only
  // between `enter` and `leave`. Dropped once the pool is closing.
  void post_delivery(std::function<void()> call);

  // Calls `call` on this thread unless the pool is closing, and answers whether it did.
  bool admit(const std::function<void()>& call);
  // From a delivery, right before it calls the application: false once the pool is closing,
  // and then it must not. From then until `leave` the delivery counts as a running callback,
  // which close does not wait for; outside, close waits for a running delivery to end.
  bool enter();
  void leave();
  // From a delivery: waits `pause`, or less once the pool is closing; false then.
  bool rest(std::chrono::steady_clock::duration pause);

  // For as long as it lives, this thread runs the application's code for the pool's account
  // although it is not one of the pool's threads (the integrity callback on the thread that
  // asks for it, a completion answered inside its export): `running_in_this_thread` answers
  // true meanwhile.
  class Scope {
   public:
    explicit Scope(const CallbackPool& pool);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class CallbackPool;
    const void* pool_;
    const Scope* outer_;
  };

  // On a thread of a pool, for as long as it lives: the call it runs is in the application's
  // code (on_log, written from a delivery), which close does not wait for, as for a delivery
  // between `enter` and `leave`. Nothing elsewhere.
  class Application {
   public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

   private:
    bool counted_ = false;
    bool was_ = false;
  };
  // True on a thread of a pool that is closed: what it still runs is a destroyed account's.
  static bool closed_here();

  // Wakes every thread of the pool and whatever waits on it, once the process has begun to
  // exit (`process_exit::callbacks_stopped`): no call begins any more (nothing queued or posted
  // later runs, a delivery is not admitted to the application, a rest ends), and close no
  // longer waits for what is queued. Its threads stay, idle, until the process is gone. Never
  // blocks.
  void stop();

  // True once close has begun.
  bool closing() const;
  // True on one of the pool's threads, or inside a `Scope` of the pool.
  bool running_in_this_thread() const;

  // Takes no more calls and returns once none can start any more. Callbacks running when it is
  // called are not waited for, and what is queued behind them on a serial queue is dropped, as
  // are deliveries not yet started; everything else already queued runs first. A delivery that
  // is not inside the application (between `enter` and `leave`, or in an `Application`) is
  // waited for. True when no call is running any more;
  // otherwise `after_last` runs, on a thread of its own, once the last of them, and every
  // completion posted meanwhile, has returned.
  // Once only; not from one of the pool's threads.
  bool close(std::function<void()> after_last = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vumo::interface
