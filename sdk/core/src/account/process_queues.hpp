#pragma once

// The pass over the account's stored work that follows every connect to the relay: expired
// rows purged, expired inboxes closed, stored inbound messages handed on, the outbox sent
// again oldest first, then the application told of the connection.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "account/parts.hpp"

namespace vumo::core::account {

// Runs as its own task on the account's runtime. Passes of one account never overlap: a pass
// asked for while another runs makes the running one go round again once it ends (and end
// its current round early), so no outbox row is sent twice side by side. Rows stay in the
// outbox until the relay answers them; a round that ends early leaves them for the next.
boost::asio::awaitable<void> process_queues(AccountParts parts);

// The pass's first step, also run on a schedule while connected: purges the rows whose time
// to live has passed and closes this account's expired inboxes on the relay. False, after a
// warn line, when a step failed.
boost::asio::awaitable<bool> purge_expired(std::shared_ptr<storage::Connection> store,
                                           std::shared_ptr<transport::websocket::Websocket> websocket);

}  // namespace vumo::core::account
