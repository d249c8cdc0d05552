#pragma once

// Turns one message handed out by the inbox into what the application sees: MLS commits, key
// packages and welcomes go to their callbacks; a message envelope is decoded, may complete a
// persisted task, and otherwise reaches `on_message`.

#include "account/parts.hpp"
#include "storage/messaging_queries.hpp"

namespace vumo::core::account {

// Runs to completion on the calling thread, and calls the callbacks there. Every failure is
// logged and the event dropped; nothing is reported to the caller.
void handle_messaging_event(const AccountParts& parts, const storage::InboxMessage& message);

}  // namespace vumo::core::account
