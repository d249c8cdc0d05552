#pragma once

// The record behind `vumo_account *`: the core account and the threads its callbacks and
// completions run on.

#include <memory>

#include "account/account.hpp"
#include "account/callback_pool.hpp"
#include "vumo.h"

struct vumo_account {
  vumo_account();
  // Releases the core account first (its runtime is joined, so no operation is left to
  // complete), then runs what its callbacks queued and joins the callback threads.
  ~vumo_account();
  vumo_account(const vumo_account&) = delete;
  vumo_account& operator=(const vumo_account&) = delete;

  // Adapters hold it weakly: what a straggling relay thread reports after the account is
  // gone is dropped.
  std::shared_ptr<vumo::interface::CallbackPool> callbacks;
  std::unique_ptr<vumo::core::account::Account> core;
};
