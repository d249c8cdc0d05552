#include "halt/halt.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/detail/thread_context.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace vumo::core::halt {

namespace {

// How often the halt looks again at the passes it waits for: a pass closes without telling
// anyone, so that closing one costs a plain store.
constexpr std::chrono::milliseconds kLookAgain{1};

// How many passes a library thread holds; read by the exit on its own thread.
struct Holder {
  std::atomic<unsigned> depth{0};
};

// The holders of every library thread that has opened a pass and not ended. Never destroyed:
// threads still end, and look at it, while the process's static objects are being destroyed.
struct Registry {
  std::mutex mutex;
  std::vector<Holder*> holders;
};

Registry& registry() {
  static Registry* const made = new Registry;
  return *made;
}

constinit std::atomic<bool> halted_flag{false};

// What this thread is, in one thread-local block so that a pass looks it up once. Trivially
// destructible: a thread that ends the process goes on after its thread-local objects with
// destructors are gone (exit destroys them before it runs the exit handlers).
struct Own {
  Holder* holder = nullptr;  // a library thread's, once it has opened a pass
  bool looked = false;       // whether `holder` has been settled
  bool library = false;      // marked as started by the library
  bool exiting = false;      // runs the process's exit
};
constinit thread_local Own own;

// Withdraws a library thread's holder when the thread ends.
struct Withdrawal {
  bool armed = false;
  ~Withdrawal() {
    Holder* const holder = own.holder;
    if (holder == nullptr) return;
    own.holder = nullptr;
    Registry& r = registry();
    {
      std::lock_guard lock(r.mutex);
      std::erase(r.holders, holder);
    }
    delete holder;
  }
};
thread_local Withdrawal withdrawal;

// A thread that runs one of the library's asio pools is the library's: those threads start
// inside the pool, out of the library's reach, and run nothing but its handlers.
bool in_library_pool() noexcept {
  return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

// Kept once seen: the pools' own record of their threads is gone late in the exit (a static of
// theirs), while a thread of theirs may still come back from a callback.
bool library_thread() noexcept {
  if (!own.library && in_library_pool()) own.library = true;
  return own.library;
}

// Settles on a thread's first pass whether it is counted: a library thread gets a holder; a
// thread of the application's none, and its passes cost nothing more.
void look_at_this_thread() noexcept {
  own.looked = true;
  if (!library_thread()) return;
  auto* const made = new (std::nothrow) Holder;
  if (made == nullptr) return;
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mutex);
    r.holders.push_back(made);
  } catch (...) {
    delete made;
    return;
  }
  own.holder = made;
  // Made with the first holder, so that the thread's end withdraws it.
  withdrawal.armed = true;
}

}  // namespace

Pass::Pass() noexcept {
  if (!own.looked) look_at_this_thread();
  Holder* const holder = own.holder;
  if (holder == nullptr) return;
  const unsigned depth = holder->depth.load(std::memory_order_relaxed);
  // Sequentially consistent, like the halt's store of its flag and its reads of the counts:
  // either the halt sees this pass open and waits for it, or this thread sees the halt.
  holder->depth.store(depth + 1, std::memory_order_seq_cst);
  if (halted_flag.load(std::memory_order_seq_cst) && !own.exiting) {
    // Nothing more on this thread: its passes count as closed, so that the halt does not
    // wait for them.
    holder->depth.store(0, std::memory_order_release);
    park();
  }
}

Pass::~Pass() {
  Holder* const holder = own.holder;
  if (holder == nullptr) return;
  // Release: what the thread did inside comes before the halt's read of the count.
  holder->depth.store(holder->depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

bool halted() noexcept { return halted_flag.load(std::memory_order_seq_cst); }

void mark_exiting_thread() noexcept { own.exiting = true; }

bool on_exiting_thread() noexcept { return own.exiting; }

void mark_library_thread() noexcept {
  own.library = true;
  // Counted from its next pass on.
  if (own.holder == nullptr) own.looked = false;
}

bool stoppable() noexcept { return !own.exiting && library_thread(); }

void stop_here_if_halted() noexcept {
  if (halted() && stoppable()) park();
}

bool halt(std::chrono::milliseconds limit) {
  halted_flag.store(true, std::memory_order_seq_cst);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Registry& r = registry();
  const Holder* const mine = own.holder;
  for (;;) {
    {
      std::lock_guard lock(r.mutex);
      if (std::ranges::all_of(r.holders, [&](const Holder* holder) {
            return holder == mine || holder->depth.load(std::memory_order_seq_cst) == 0;
          })) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLookAgain);
  }
}

void park() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace vumo::core::halt
