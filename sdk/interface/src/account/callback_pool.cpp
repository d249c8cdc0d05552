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

#include "account/process_exit.hpp"
#include "halt/halt.hpp"

namespace vumo::interface {

// Weak, so that a test build of the library can lower it and reach the limit with a handful
// of conversations; the library itself has no setting for it.
[[gnu::weak]] std::size_t callback_delivery_limit() { return 256; }

namespace {

// Threads kept waiting for work; one more that finds nothing to do leaves.
constexpr std::size_t idle_threads_kept = 4;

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
    bool late = false;  // a completion posted after close: counted in `held` already
  };
  // What close learns of a thread.
  struct Worker {
    bool running = false;
    bool delivery = false;  // running a conversation's delivery
    bool app = false;       // inside the application: close does not wait for it
    bool held = false;      // running when close began: not waited for
    Serial* serial = nullptr;
  };

  explicit State(std::size_t limit) : delivery_limit(std::max<std::size_t>(limit, 1)) {}

  const std::size_t delivery_limit;
  std::mutex mutex;
  std::condition_variable work;     // a call was queued, or the pool closed
  std::condition_variable settled;  // a call ended
  std::condition_variable woken;    // close began
  std::deque<Queued> queue;         // outside the delivery limit
  std::deque<std::function<void()>> deliveries;
  std::vector<Worker*> workers;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads not running a call, those still starting included
  std::size_t running = 0;
  std::size_t deliveries_running = 0;
  std::size_t held = 0;
  bool closing = false;  // takes no new calls
  bool closed = false;   // starts none
  std::function<void()> after_last;

  // Under `mutex`: the calls a free thread could take now.
  std::size_t ready() const {
    const std::size_t places = delivery_limit - std::min(delivery_limit, deliveries_running);
    return queue.size() + std::min(deliveries.size(), places);
  }

  // Under `mutex`: makes sure a thread will take what is ready.
  void wake(const std::shared_ptr<State>& self) {
    if (ready() > idle) {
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

  void enqueue(Queued queued, const std::shared_ptr<State>& self) {
    queue.push_back(std::move(queued));
    wake(self);
  }

  void serve(const std::shared_ptr<State>& self);
};

namespace {

// Once the process exits no call begins (nothing queued or posted later runs, a delivery is not
// admitted to the application, a rest ends), close no longer waits for what is queued, and the
// threads stay, idle, until the process is gone: a thread's end frees its state in the crypto
// library, which may be going away by then.
bool stopped() noexcept { return core::account::process_exit::callbacks_stopped(); }

// The pool and the record of the call this thread runs.
thread_local const void* current_pool = nullptr;
thread_local void* current_worker = nullptr;
// The pools whose application code this thread runs outside them, innermost first, linked
// through the scopes on its stack: a callback of one account may call into another, whose
// callback then runs inside it. A plain pointer: a thread that ends the process goes on after
// its thread-local objects with destructors are destroyed, and may still open a scope.
constinit thread_local const CallbackPool::Scope* innermost_scope = nullptr;

}  // namespace

void CallbackPool::State::serve(const std::shared_ptr<State>& self) {
  core::halt::mark_library_thread();
  current_pool = this;
  Worker me;
  current_worker = &me;
  std::unique_lock lock(mutex);
  workers.push_back(&me);
  for (;;) {
    work.wait(lock, [&] { return !stopped() && (closed || ready() > 0); });
    if (ready() == 0) break;
    Queued next;
    if (!queue.empty()) {
      next = std::move(queue.front());
      queue.pop_front();
      // Events and completions are the application's from their first line.
      me.app = true;
      me.held = next.late;
    } else {
      next.call = std::move(deliveries.front());
      deliveries.pop_front();
      ++deliveries_running;
      me.delivery = true;
    }
    --idle;
    ++running;
    me.running = true;
    me.serial = next.serial.get();
    lock.unlock();
    try {
      next.call();
    } catch (...) {
      // An adapter that fails (out of memory), or a delivery given up at close, loses its
      // one call, not the thread.
    }
    // Back from the application after the exit halted the library: nothing of it runs here
    // any more, the release of what the call held included.
    core::halt::stop_here_if_halted();
    next.call = nullptr;
    lock.lock();
    me.running = false;
    me.app = false;
    me.serial = nullptr;
    if (me.delivery) {
      me.delivery = false;
      --deliveries_running;
    }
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
    if (!closing && !stopped() && ready() == 0 && idle > idle_threads_kept) break;
  }
  std::erase(workers, &me);
  --threads;
  --idle;
  current_worker = nullptr;
}

CallbackPool::CallbackPool(std::size_t delivery_limit) : state_(std::make_shared<State>(delivery_limit)) {}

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

void CallbackPool::post_completion(std::function<void()> call) {
  std::lock_guard lock(state_->mutex);
  // Before close returns, close waits for it as for anything queued; after, the account stays
  // until it has run.
  const bool late = state_->closed;
  if (late) ++state_->held;
  state_->enqueue(State::Queued{std::move(call), nullptr, late}, state_);
}

void CallbackPool::post_delivery(std::function<void()> call) {
  std::lock_guard lock(state_->mutex);
  if (state_->closing) return;
  state_->deliveries.push_back(std::move(call));
  state_->wake(state_);
}

bool CallbackPool::admit(const std::function<void()>& call) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing || stopped()) return false;
  }
  call();
  return true;
}

bool CallbackPool::enter() {
  std::lock_guard lock(state_->mutex);
  if (state_->closing || stopped()) return false;
  if (current_pool == state_.get() && current_worker != nullptr) static_cast<State::Worker*>(current_worker)->app = true;
  return true;
}

void CallbackPool::leave() {
  std::lock_guard lock(state_->mutex);
  if (current_pool == state_.get() && current_worker != nullptr) static_cast<State::Worker*>(current_worker)->app = false;
}

bool CallbackPool::rest(std::chrono::steady_clock::duration pause) {
  std::unique_lock lock(state_->mutex);
  return !state_->woken.wait_for(lock, pause, [&] { return state_->closing || stopped(); });
}

void CallbackPool::stop() {
  // Under the lock, so that no thread that has just found the process going on misses it.
  std::lock_guard lock(state_->mutex);
  state_->work.notify_all();
  state_->settled.notify_all();
  state_->woken.notify_all();
}

bool CallbackPool::closing() const {
  std::lock_guard lock(state_->mutex);
  return state_->closing;
}

CallbackPool::Scope::Scope(const CallbackPool& pool) : pool_(pool.state_.get()), outer_(innermost_scope) {
  innermost_scope = this;
}

// Scopes end in the reverse order of their start, on their own thread.
CallbackPool::Scope::~Scope() { innermost_scope = outer_; }

CallbackPool::Application::Application() {
  if (current_worker == nullptr) return;
  auto* state = static_cast<State*>(const_cast<void*>(current_pool));
  auto* worker = static_cast<State::Worker*>(current_worker);
  std::lock_guard lock(state->mutex);
  was_ = worker->app;
  worker->app = true;
  counted_ = true;
}

CallbackPool::Application::~Application() {
  if (!counted_) return;
  auto* state = static_cast<State*>(const_cast<void*>(current_pool));
  std::lock_guard lock(state->mutex);
  static_cast<State::Worker*>(current_worker)->app = was_;
}

bool CallbackPool::closed_here() {
  if (current_worker == nullptr) return false;
  auto* state = static_cast<State*>(const_cast<void*>(current_pool));
  std::lock_guard lock(state->mutex);
  return state->closed;
}

bool CallbackPool::running_in_this_thread() const {
  if (current_pool == state_.get()) return true;
  for (const Scope* scope = innermost_scope; scope != nullptr; scope = scope->outer_) {
    if (scope->pool_ == state_.get()) return true;
  }
  return false;
}

bool CallbackPool::close(std::function<void()> after_last) {
  State& state = *state_;
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state.mutex);
  if (state.closing) return false;
  state.closing = true;
  for (State::Worker* worker : state.workers) {
    if (!worker->running || !worker->app) continue;
    worker->held = true;
    ++state.held;
    if (worker->serial != nullptr) {
      for (auto& call : worker->serial->calls) dropped.push_back(std::move(call));
      worker->serial->calls.clear();
    }
  }
  // Not started: they would find the account gone; their messages stay stored.
  for (auto& call : state.deliveries) dropped.push_back(std::move(call));
  state.deliveries.clear();
  state.woken.notify_all();
  state.settled.wait(lock, [&] { return (stopped() || state.queue.empty()) && state.running == state.held; });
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
