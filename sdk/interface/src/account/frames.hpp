#pragma once

// The four ways an account export runs: in one store transaction on the caller's thread,
// blocked on a network operation with or without a 5 s deadline, or as an _async twin that
// returns at once and reports through a completion. Every export is one of these plus the
// conversion of its arguments and result.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "account/callback_pool.hpp"
#include "account/handle.hpp"
#include "account/operation.hpp"
#include "status/conversion.hpp"
#include "storage/connection.hpp"
#include "storage/transaction.hpp"
#include "vumo.h"

namespace vumo::interface {

// How long the interactive blocking exports wait for their operation.
inline constexpr std::chrono::seconds blocking_wait{5};

template <class T>
vumo_status status_of(const core::Result<T>& result) {
  if (result) return STATUS_OK;
  return error_to_status(result.error());
}

// Whether the account has its store: a local-store export answers AccountNotConfigured
// without one before it looks at any other argument.
inline bool has_store(const vumo_account* account) {
  return account != nullptr && account->core->storage()->load() != nullptr;
}

// Local-store frame: `work(connection)` runs inside one exclusive transaction (busy waited
// out in 5 ms steps, the connection's mutex held only for it). The caller builds its result
// objects from the returned value, after the mutex is released. AccountNotConfigured, with
// the store untouched, while the account has no store.
template <class Work>
auto local_store_frame(vumo_account& account, Work&& work)
    -> std::invoke_result_t<Work&, core::storage::Connection&> {
  using Out = std::invoke_result_t<Work&, core::storage::Connection&>;
  auto connection = account.core->storage()->load();
  if (!connection) return Out(std::unexpect, core::SdkErrorKind::AccountNotConfigured);
  return core::storage::Transaction::run(*connection, work);
}

// The local-store frame of an export whose work stamps a time: the network time is read
// before the transaction begins, never while the store's lock is held, and handed to
// `work(connection, now)` in whole Unix seconds.
template <class Work>
auto local_store_frame_at_network_now(vumo_account& account, Work&& work)
    -> std::invoke_result_t<Work&, core::storage::Connection&, std::int64_t> {
  using Out = std::invoke_result_t<Work&, core::storage::Connection&, std::int64_t>;
  auto connection = account.core->storage()->load();
  if (!connection) return Out(std::unexpect, core::SdkErrorKind::AccountNotConfigured);
  const std::int64_t now = core::account::operation::network_now_seconds();
  return core::storage::Transaction::run(*connection,
                                         [&](core::storage::Connection& held) { return work(held, now); });
}

// Blocking network frame: `entry(completion)` starts the core operation; the caller's thread
// waits for its result until `deadline()` (taken after the entry returned), or without end
// when `deadline` is absent. No result in time, or an operation that ended without one:
// HTTPRequestConnectionTimeout. A late result is dropped; what the operation did stands.
template <class T, class Entry>
core::Result<T> blocking_frame(Entry&& entry,
                               std::optional<std::chrono::steady_clock::duration> wait = std::nullopt) {
  auto [completion, receiver] = core::account::deliver_result<T>();
  entry(std::move(completion));
  if (!wait) return receiver.wait();
  return receiver.wait_until(std::chrono::steady_clock::now() + *wait);
}

// The frame of the seven interactive exports: at most 5 s of waiting.
template <class T, class Entry>
core::Result<T> blocking_frame_5s(Entry&& entry) {
  return blocking_frame<T>(std::forward<Entry>(entry), blocking_wait);
}

namespace detail {

// Tells a completion whether it is being called from inside the export that made it, on the
// export's own thread: the outcome was settled before anything ran elsewhere.
struct AsyncEntry {
  std::thread::id thread = std::this_thread::get_id();
  std::atomic<bool> inside{false};

  bool settled_inside() const { return inside.load() && std::this_thread::get_id() == thread; }
};

}  // namespace detail

// Asynchronous twin: `entry(completion)` starts the same core operation as the blocking
// export; `finish(result)` makes the application's one completion call. It runs on the
// account's callback threads, or at once on the calling thread, before the export returns,
// when the entry settles the outcome itself. A call still open when destroy begins is
// answered then, as the blocking export answers an operation that ends without answering
// (HTTPRequestConnectionTimeout), and its operation's later result is dropped. On a handle
// being destroyed, or kept after destroy for a callback still running, nothing starts: the
// completion answers what the blocking export would, AccountNotConfigured, on a callback
// thread, and the handle stays until it has run.
template <class T, class Entry, class Finish>
void async_frame(vumo_account& account, Entry&& entry, Finish finish) {
  std::weak_ptr<CallbackPool> pool = account.callbacks;
  auto post = [pool, finish](std::shared_ptr<core::Result<T>> held) {
    if (auto callbacks = pool.lock()) callbacks->post_completion([finish, held] { finish(std::move(*held)); });
  };
  auto answer = [post](core::SdkErrorKind kind) {
    post(std::make_shared<core::Result<T>>(core::fail(kind)));
  };
  if (account.destroying.load()) return answer(core::SdkErrorKind::AccountNotConfigured);
  auto calls = account.open_calls;
  const auto id = calls->open([answer] { answer(core::SdkErrorKind::HTTPRequestConnectionTimeout); });
  if (!id) return answer(core::SdkErrorKind::AccountNotConfigured);
  auto state = std::make_shared<detail::AsyncEntry>();
  core::account::Completion<T> completion = [state, calls, id = *id, post, finish, pool](core::Result<T> result) {
    if (state->settled_inside()) {
      if (!calls->claim(id)) return;
      // On the caller's thread: a completion of the account all the same.
      std::optional<CallbackPool::Scope> scope;
      if (auto callbacks = pool.lock()) scope.emplace(*callbacks);
      finish(std::move(result));
      return;
    }
    auto held = std::make_shared<core::Result<T>>(std::move(result));
    calls->settle(id, [&] { post(held); });
  };
  state->inside.store(true);
  entry(std::move(completion));
  state->inside.store(false);
}

// The user data of one _async call, shared by its completion and never dereferenced.
struct CompletionTarget {
  void* user_data;
};

}  // namespace vumo::interface
