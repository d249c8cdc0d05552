#include "account/callback_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vumo::interface {

namespace {

// Threads kept waiting for work; one more that finds nothing to do leaves.
constexpr std::size_t idle_threads_kept = 4;
// The pool whose thread this is.
thread_local const void* current_pool = nullptr;
// Beyond this many threads, calls wait for one to come free: only that many callbacks held
// up at once can hold up the others.
constexpr std::size_t thread_limit = 256;

}  // namespace

struct CallbackPool::Serial {
  // Waiting behind the call of this queue that is queued or running.
  std::deque<std::function<void()>> calls;
  bool busy = false;
};

struct CallbackPool::State {
  struct Queued {
    std::function<void()> call;
    std::shared_ptr<Serial> serial;
  };
  // What close learns of a thread.
  struct Worker {
    bool running = false;
    bool held = false;  // running when close began: not waited for
    Serial* serial = nullptr;
  };

  std::mutex mutex;
  std::condition_variable work;     // a call was queued, or the pool closed
  std::condition_variable settled;  // a call ended
  std::deque<Queued> queue;
  std::vector<Worker*> workers;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads not running a call, those still starting included
  std::size_t running = 0;
  std::size_t held = 0;
  bool closing = false;  // takes no new calls
  bool closed = false;   // starts none
  std::function<void()> after_last;

  // Under `mutex`: queues `queued` and makes sure a thread will take it.
  void enqueue(Queued queued, const std::shared_ptr<State>& self) {
    queue.push_back(std::move(queued));
    if (queue.size() > idle && threads < thread_limit) {
      try {
        std::thread([self] { self->serve(self); }).detach();
        ++threads;
        ++idle;
      } catch (const std::system_error&) {
        // No thread to spare: one of those there takes it once free.
      }
    }
    work.notify_one();
  }

  void serve(const std::shared_ptr<State>& self);
};

void CallbackPool::State::serve(const std::shared_ptr<State>& self) {
  current_pool = this;
  Worker me;
  std::unique_lock lock(mutex);
  workers.push_back(&me);
  for (;;) {
    work.wait(lock, [&] { return closed || !queue.empty(); });
    if (queue.empty()) break;
    Queued next = std::move(queue.front());
    queue.pop_front();
    --idle;
    ++running;
    me.running = true;
    me.serial = next.serial.get();
    lock.unlock();
    try {
      next.call();
    } catch (...) {
      // An adapter that fails (out of memory) loses its one call, not the thread.
    }
    next.call = nullptr;
    lock.lock();
    me.running = false;
    me.serial = nullptr;
    --running;
    ++idle;
    if (next.serial) {
      Serial& serial = *next.serial;
      if (serial.calls.empty()) {
        serial.busy = false;
      } else {
        std::function<void()> call = std::move(serial.calls.front());
        serial.calls.pop_front();
        enqueue(Queued{std::move(call), std::move(next.serial)}, self);
      }
    }
    std::function<void()> last;
    if (me.held) {
      me.held = false;
      if (--held == 0 && closed) last = std::move(after_last);
    }
    settled.notify_all();
    if (last) {
      lock.unlock();
      last();
      lock.lock();
    }
    if (!closing && queue.empty() && idle > idle_threads_kept) break;
  }
  std::erase(workers, &me);
  --threads;
  --idle;
}

CallbackPool::CallbackPool() : state_(std::make_shared<State>()) {}

CallbackPool::~CallbackPool() { close(); }

std::shared_ptr<CallbackPool::Serial> CallbackPool::make_serial() { return std::make_shared<Serial>(); }

void CallbackPool::post(std::function<void()> call) {
  std::lock_guard lock(state_->mutex);
  if (state_->closing) return;
  state_->enqueue(State::Queued{std::move(call), nullptr}, state_);
}

void CallbackPool::post(const std::shared_ptr<Serial>& serial, std::function<void()> call) {
  std::lock_guard lock(state_->mutex);
  if (state_->closing) return;
  if (serial->busy) {
    serial->calls.push_back(std::move(call));
    return;
  }
  serial->busy = true;
  state_->enqueue(State::Queued{std::move(call), serial}, state_);
}

bool CallbackPool::admit(const std::function<void()>& call) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return false;
  }
  call();
  return true;
}

bool CallbackPool::running_in_this_thread() const { return current_pool == state_.get(); }

bool CallbackPool::close(std::function<void()> after_last) {
  State& state = *state_;
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state.mutex);
  if (state.closing) return false;
  state.closing = true;
  for (State::Worker* worker : state.workers) {
    if (!worker->running) continue;
    worker->held = true;
    ++state.held;
    if (worker->serial != nullptr) {
      for (auto& call : worker->serial->calls) dropped.push_back(std::move(call));
      worker->serial->calls.clear();
    }
  }
  state.settled.wait(lock, [&] { return state.queue.empty() && state.running == state.held; });
  state.closed = true;
  state.work.notify_all();
  const bool idle = state.held == 0;
  if (!idle) state.after_last = std::move(after_last);
  lock.unlock();
  // Released here, off the lock: what a dropped call holds may take it again.
  dropped.clear();
  return idle;
}

}  // namespace vumo::interface
