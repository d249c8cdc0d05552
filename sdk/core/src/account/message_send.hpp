#pragma once

// The task that hands a stored, encrypted message event to the relay client.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "account/callbacks.hpp"
#include "account/operation.hpp"
#include "account/slot.hpp"
#include "keypair/keypair.hpp"
#include "transport/websocket/websocket.hpp"

namespace vumo::core::account::operation {

// A message event as `Account::message_send` stored it: the relay's answer names the same
// sender, recipient (the group address of the outbox row) and sequence, so that it finds the row.
struct EventSubmission {
  keypair::SigningKeyPair sender;
  Bytes recipient;
  Bytes payload;
  std::uint64_t sequence = 0;
  Bytes reference;
};

// Completes with AccountNotConfigured when the websocket slot is empty, else with the result
// of handing the event to the relay client. The outbox row stays either way; the relay's
// answer or the next connect's pass takes care of it.
boost::asio::awaitable<void> submit_event_task(SharedSlot<transport::websocket::Websocket> websocket,
                                               EventSubmission event, Completion<void> completion);

}  // namespace vumo::core::account::operation
