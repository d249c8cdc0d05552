#pragma once

// The account's inbound queue: every message event from the relay is stored, then handed to
// the messaging event handler strictly in per-(sender, recipient) sequence order.

#include <mutex>

#include "account/parts.hpp"

namespace vumo::core::account::inbox {

// Per account: keeps two drains from running at once.
struct InboxState {
  std::mutex mutex;
  bool draining = false;
  bool again = false;
};

// Hands every stored message that is next in order to the messaging event handler. When a
// drain of the account is already running, that drain goes round once more instead.
void drain(const AccountParts& parts);

}  // namespace vumo::core::account::inbox
