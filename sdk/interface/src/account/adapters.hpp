#pragma once

// Adapters: the closures the core calls, turning its events and results into calls of the
// application's C functions with new handles and statuses.

#include <chrono>
#include <memory>

#include "account/callback_pool.hpp"
#include "account/callbacks.hpp"
#include "transport/rpc/rpc.hpp"
#include "vumo.h"

namespace vumo::interface {

// The application's user data, shared by every adapter of one configure (or one _async call)
// and never dereferenced.
struct UserData {
  void* pointer;
};

// The pauses before an inbox callback that threw is called again: the first, doubled after
// each failure up to the last.
inline constexpr std::chrono::milliseconds hand_out_first_retry{100};
inline constexpr std::chrono::milliseconds hand_out_last_retry{5000};

// The event adapters of `callbacks` (a NULL member gets none) and, when the record names one,
// the integrity adapter. The relay's events (connect, disconnect, acknowledgement, error) are
// posted to `pool` on one serial queue, in the order the core reports them; the inbox's
// deliveries run on `pool`, one per conversation, and call the inbox callbacks on their own
// thread, again after a pause for as long as the callback throws. Once the pool is closing
// (or gone) an inbox callback is not called: its adapter throws, and the inbox keeps the event.
std::shared_ptr<const core::account::AccountCallbacks> make_event_adapters(const vumo_account_callbacks& callbacks,
                                                                           void* user_data,
                                                                           std::weak_ptr<CallbackPool> pool);

// Calls `on_integrity` on the asking thread and copies the attestation it returns (which stays
// the application's). A NULL attestation fails the request that needed it, with RpcUnknown,
// before anything is sent. With the `pool` of an account, the call counts as one of that
// account's callbacks on whatever thread it runs.
core::transport::rpc::IntegrityProvider make_integrity_adapter(vumo_on_integrity_cb on_integrity,
                                                               std::shared_ptr<const UserData> user_data,
                                                               std::weak_ptr<CallbackPool> pool = {});

// The process-wide log sink around `on_log`; empty when `on_log` is NULL.
core::account::LogCallback make_log_sink(vumo_on_log_cb on_log);

// True while `on_log` runs on this thread: it may write a line of any account, from any of
// its threads, so no account may be destroyed from there.
bool logging_on_this_thread();

}  // namespace vumo::interface
