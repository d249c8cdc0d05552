#include "halt/halt.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vumo::core::halt {

namespace {

// How many passes a thread holds; read by the exit on its own thread.
struct Holder {
  std::atomic<unsigned> depth{0};
};

// The holders of every thread that has opened a pass and not ended. Never destroyed: threads
// still end, and look at it, while the process's static objects are being destroyed.
struct Registry {
  std::mutex mutex;
  std::condition_variable closed;  // a holder's last pass closed after the halt
  std::vector<Holder*> holders;
};

Registry& registry() {
  static Registry* const made = new Registry;
  return *made;
}

constinit std::atomic<bool> halted_flag{false};
constinit thread_local bool exiting_thread = false;

// This thread's holder: made on its first pass, withdrawn when the thread ends. A plain
// pointer beside the withdrawal, since a thread that ends the process goes on after its own
// thread-local objects are destroyed (exit destroys them before it runs the exit handlers).
constinit thread_local Holder* own_holder = nullptr;

struct Withdrawal {
  bool armed = false;
  ~Withdrawal() {
    if (own_holder == nullptr) return;
    Registry& r = registry();
    {
      std::lock_guard lock(r.mutex);
      std::erase(r.holders, own_holder);
    }
    delete own_holder;
    own_holder = nullptr;
  }
};
thread_local Withdrawal withdrawal;

Holder& own() {
  if (own_holder == nullptr) {
    auto* made = new Holder;
    Registry& r = registry();
    {
      std::lock_guard lock(r.mutex);
      r.holders.push_back(made);
    }
    own_holder = made;
    // Made with the first holder, so that the thread's end withdraws it.
    withdrawal.armed = true;
  }
  return *own_holder;
}

// Sets this thread's count. Sequentially consistent, like the exit's halt and its reads of
// the counts: either the exit sees this pass open and waits for it, or this thread sees the
// halt and does not go on.
void set_depth(Holder& holder, unsigned depth) {
  holder.depth.store(depth, std::memory_order_seq_cst);
  if (depth == 0 && halted_flag.load(std::memory_order_seq_cst)) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.closed.notify_all();
  }
}

}  // namespace

Pass::Pass() noexcept {
  Holder& holder = own();
  const unsigned depth = holder.depth.load(std::memory_order_relaxed);
  holder.depth.store(depth + 1, std::memory_order_seq_cst);
  if (halted_flag.load(std::memory_order_seq_cst) && !exiting_thread) {
    // Nothing more of the store engine or the crypto library on this thread: its passes count
    // as closed, so that the exit does not wait for them.
    set_depth(holder, 0);
    park();
  }
}

Pass::~Pass() {
  Holder& holder = own();
  set_depth(holder, holder.depth.load(std::memory_order_relaxed) - 1);
}

bool halted() noexcept { return halted_flag.load(std::memory_order_seq_cst); }

void mark_exiting_thread() noexcept { exiting_thread = true; }

bool on_exiting_thread() noexcept { return exiting_thread; }

bool halt(std::chrono::milliseconds limit) {
  halted_flag.store(true, std::memory_order_seq_cst);
  Registry& r = registry();
  const Holder* const mine = own_holder;
  std::unique_lock lock(r.mutex);
  return r.closed.wait_for(lock, limit, [&] {
    return std::ranges::all_of(r.holders, [&](const Holder* holder) {
      return holder == mine || holder->depth.load(std::memory_order_seq_cst) == 0;
    });
  });
}

void park() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace vumo::core::halt
