#pragma once

// The _async twin of an account export whose outcome is a status alone.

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

}  // namespace vumo::interface
