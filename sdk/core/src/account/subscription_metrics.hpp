#pragma once

// Copies the relay subscriptions' current offsets from the websocket client into the store,
// so that the next start of the account resubscribes from recent offsets.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "account/inbox.hpp"
#include "account/shutdown_signal.hpp"
#include "account/slot.hpp"
#include "error/sdk_error.hpp"
#include "storage/connection.hpp"
#include "transport/websocket/events.hpp"
#include "transport/websocket/timer.hpp"
#include "transport/websocket/websocket.hpp"

namespace vumo::core::account {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::chrono::seconds subscription_metrics_interval{5};

// The statement of one stored offset: ?1 offset, ?2 inbox address, ?3 subscribing address.
inline constexpr const char* subscription_offset_update_sql =
    "UPDATE subscriptions SET offset = ?1\n"
    "WHERE to_address = (\n"
    "    SELECT id FROM addresses WHERE address=?2 LIMIT 1\n"
    ") AND as_address = (\n"
    "    SELECT id FROM addresses WHERE address=?3 LIMIT 1\n"
    ");";

struct SubscriptionOffset {
  Bytes as_address;  // the subscribing key's public key
  std::int64_t offset = 0;
  friend bool operator==(const SubscriptionOffset&, const SubscriptionOffset&) = default;
};

// The offsets to store, keyed by inbox address: nothing while the socket is not connected or
// has received no event yet; a subscription active in the last 5 seconds (at `now`, network
// Unix seconds) keeps its own offset, any other takes the socket's last event time. Neither
// passes the timestamp of the oldest message of the inbox still waiting to be stored
// (`oldest_unstored`, by inbox address): after a crash the relay must replay it.
std::map<Bytes, SubscriptionOffset> collect_subscription_metrics(
    std::int64_t now, transport::websocket::ConnectionStatus status, std::int64_t last_event,
    const std::vector<transport::websocket::Subscription>& subscriptions,
    const std::map<Bytes, std::int64_t>& oldest_unstored = {});

// One pass: collects from the websocket in the slot and the account's inbox and writes every
// offset in one transaction (opened and committed even when nothing was collected).
// AccountNotConfigured when either slot is empty; a store error rolls the whole pass back.
Result<void> update_subscription_metrics(const Slot<transport::websocket::Websocket>& websocket,
                                         const Slot<storage::Connection>& storage, inbox::InboxState& inbox);

// The account's background task: a pass every 5 seconds of `timer` until the shutdown
// listener wakes (logged "shutting down metrics") or a pass fails (ends silently). Runs on
// the strand the listener was made for.
boost::asio::awaitable<void> subscription_metrics_tracker(SharedSlot<storage::Connection> storage,
                                                          SharedSlot<transport::websocket::Websocket> websocket,
                                                          std::shared_ptr<inbox::InboxState> inbox,
                                                          std::shared_ptr<ShutdownSignal::Listener> shutdown,
                                                          std::shared_ptr<transport::websocket::Timer> timer);

}  // namespace vumo::core::account
