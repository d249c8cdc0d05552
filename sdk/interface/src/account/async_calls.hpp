#pragma once

// The _async twins of account exports: one whose outcome is a status alone, and one that
// completes with a new handle.

#include <utility>

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "vumo.h"

namespace vumo::interface {

// A NULL callback means nobody listens, so nothing runs; a NULL account is reported through
// the callback. Otherwise `entry(parts, done)` starts the operation in the async frame and its
// outcome reaches the callback as a status.
template <class Entry>
void async_status_call(vumo_account* account, vumo_completion_status_cb* completion, void* user_data,
                       Entry&& entry) {
  const vumo_completion_status_cb call = completion == nullptr ? nullptr : *completion;
  if (call == nullptr) return;
  if (account == nullptr) return call(user_data, STATUS_ACCOUNT_NOT_CONFIGURED);
  auto parts = account->core->parts();
  async_frame<void>(
      *account, [&](auto done) { entry(parts, std::move(done)); },
      [call, user_data](core::Result<void> outcome) { call(user_data, status_of(outcome)); });
}

// The same for a callback that also takes a new handle: `make(outcome)` turns the operation's
// outcome into that handle, or into the error whose status the callback gets with NULL.
template <class T, class Handle, class Entry, class Make>
void async_handle_call(vumo_account* account, void (**completion)(void*, vumo_status, Handle*), void* user_data,
                       Entry&& entry, Make make) {
  const auto call = completion == nullptr ? nullptr : *completion;
  if (call == nullptr) return;
  if (account == nullptr) return call(user_data, STATUS_ACCOUNT_NOT_CONFIGURED, nullptr);
  auto parts = account->core->parts();
  async_frame<T>(
      *account, [&](auto done) { entry(parts, std::move(done)); },
      [call, user_data, make](core::Result<T> outcome) {
        core::Result<Handle*> handle = make(std::move(outcome));
        if (!handle) return call(user_data, status_of(handle), nullptr);
        call(user_data, STATUS_OK, *handle);
      });
}

}  // namespace vumo::interface
