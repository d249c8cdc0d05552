#pragma once

// The record behind `vumo_account *`: the core account and the threads its callbacks and
// completions run on.

#include <atomic>
#include <memory>

#include "account/account.hpp"
#include "account/callback_pool.hpp"
#include "account/open_calls.hpp"
#include "vumo.h"

struct vumo_account {
  vumo_account();
  // Runs what the callbacks had queued and no running callback holds up (the end of the
  // connection among it) while the shut down account is still there for them to call, then
  // releases the core account. Destroy has answered every _async call still open by then, and
  // deletes the handle only once no callback is running.
  ~vumo_account();
  vumo_account(const vumo_account&) = delete;
  vumo_account& operator=(const vumo_account&) = delete;

  // Adapters hold it weakly: what a straggling relay thread reports after the account is
  // gone is dropped.
  std::shared_ptr<vumo::interface::CallbackPool> callbacks;
  std::unique_ptr<vumo::core::account::Account> core;
  // Set by destroy before the shutdown begins: an _async call then starts nothing.
  std::atomic<bool> destroying{false};
  // The _async calls not answered yet; shared with their completions, which may outlive the
  // handle in the core's tasks.
  std::shared_ptr<vumo::interface::OpenCalls> open_calls = std::make_shared<vumo::interface::OpenCalls>();
};
