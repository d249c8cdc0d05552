#pragma once

// The threads on which an account's callbacks and completions run. They are not the
// runtime's: a callback may call a blocking export, whose operation then still finds runtime
// threads (and the relay client's threads) free to answer it.

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace vumo::interface {

class CallbackPool {
 public:
  CallbackPool();
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  // Queues an event callback behind every event queued before it, so they reach the
  // application in the order the core reported them. Dropped once the pool is closed.
  void post_event(std::function<void()> call);
  // Queues an event like post_event and returns only once it has run (or was dropped because
  // the pool closed). The core retires an inbox message when its handler returns, so the
  // application must have had the message by then: a crash in between would lose it.
  // Called on a pool thread, the event runs there at once: waiting would wait on itself.
  void run_event(std::function<void()> call);
  // Queues a completion; completions run side by side. Dropped once the pool is closed.
  void post_completion(std::function<void()> call);

  // True on one of the pool's threads.
  bool running_in_this_thread() const;

  // Takes no more work, runs what is queued and joins the threads. Not from a pool thread.
  void close();

 private:
  // Guards `closed`; posting happens under it so that nothing slips in after close.
  mutable std::mutex mutex_;
  bool closed_ = false;
  boost::asio::thread_pool threads_;
  // The pool's executor, kept to ask which thread runs (the pool itself offers no const way).
  boost::asio::thread_pool::executor_type executor_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> events_;
};

}  // namespace vumo::interface
