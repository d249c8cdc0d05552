/*
 * Works out a resume offset for the relay subscriptions and writes the offsets to the store at
 * intervals. The tracker sleeps, then runs a pass; the pass reads the websocket's state, has the
 * offsets computed by a function that touches neither slot nor store, and writes the resulting map
 * in one transaction. The slots are read afresh in each pass, so a replaced websocket or store is
 * picked up by the next one.
 */
#include "account/subscription_metrics.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>

#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "time/ntp.hpp"

namespace vumo::core::account {

namespace {

namespace ws = transport::websocket;

constexpr std::string_view websocket_target = "vumo_sdk::transport::websocket";
constexpr std::string_view account_target = "vumo_sdk::account::account";

void debug(std::string_view target, const std::string& message) { log::write(log::Level::Debug, target, message); }

// Only updates: an inbox and subscribing address without a matching row change nothing and create
// nothing. The bind positions follow ?1 to ?3 of the statement in the header, so the two must
// change together.
Result<void> write_offset(storage::Connection& connection, const Bytes& inbox, const SubscriptionOffset& entry) {
  auto statement = storage::statement::prepare(connection, subscription_offset_update_sql);
  if (!statement) return fail(statement.error());
  if (auto bound = storage::statement::bind_integer(*statement, 1, entry.offset); !bound) return bound;
  if (auto bound = storage::statement::bind_blob(*statement, 2, inbox); !bound) return bound;
  if (auto bound = storage::statement::bind_blob(*statement, 3, entry.as_address); !bound) return bound;
  return storage::statement::step(*statement);
}

}  // namespace

std::map<Bytes, SubscriptionOffset> collect_subscription_metrics(std::int64_t now, ws::ConnectionStatus status,
                                                                 std::int64_t last_event,
                                                                 const std::vector<ws::Subscription>& subscriptions,
                                                                 const std::map<Bytes, std::int64_t>& oldest_unstored) {
  std::map<Bytes, SubscriptionOffset> collected;
  if (status != ws::ConnectionStatus::Connected) {
    debug(websocket_target, "metrics: skipping subscription metrics, socket disconnnected");
    return collected;
  }
  // Zero stands for no event yet. Without this exit an idle subscription would be given offset 0.
  if (last_event == 0) {
    debug(websocket_target, "metrics: skipping subscription metrics, socket has not recevied any events");
    return collected;
  }
  debug(websocket_target, "metrics: updating subscription metrics");
  for (const auto& subscription : subscriptions) {
    const std::string inbox = encoding::hex_encode(subscription.to_address);
    std::int64_t offset = 0;
    // The limit is inclusive. With `now` 1000, a `last_active` of 995 gives 5 and keeps the
    // subscription's own offset; 994 gives 6 and takes `last_event`.
    if (now - subscription.last_active <= 5) {
      offset = subscription.offset;
      debug(websocket_target, "metrics: subscription " + inbox +
                                  " active in last 5 seconds, setting last message timestamp " +
                                  std::to_string(offset));
    } else {
      offset = last_event;
      debug(websocket_target, "metrics: subscription " + inbox + " not active in last 5 seconds, setting timestamp " +
                                  std::to_string(last_event));
    }
    // Can only lower the offset: with offset 998, a message waiting at 990 makes it 990, while one
    // waiting at 999 leaves 998.
    if (auto waiting = oldest_unstored.find(subscription.to_address);
        waiting != oldest_unstored.end() && waiting->second < offset) {
      offset = waiting->second;
      debug(websocket_target, "metrics: subscription " + inbox + " has a message not yet stored, setting timestamp " +
                                  std::to_string(offset));
    }
    // The map has one entry per inbox, so a later subscription to the same inbox address replaces
    // an earlier one.
    collected.insert_or_assign(subscription.to_address, SubscriptionOffset{subscription.as_keypair.public_key, offset});
  }
  return collected;
}

Result<void> update_subscription_metrics(const Slot<ws::Websocket>& websocket_slot,
                                         const Slot<storage::Connection>& storage_slot, inbox::InboxState& inbox) {
  auto websocket = websocket_slot.require();
  if (!websocket) return fail(websocket.error());
  const std::int64_t now = time::ntp::network_now_unix_seconds();
  const std::int64_t last_event = (*websocket)->last_event();
  const auto status = (*websocket)->status();
  std::map<Bytes, SubscriptionOffset> collected;
  if (status == ws::ConnectionStatus::Connected && last_event != 0) {
    // Read after the subscriptions: a message is noted as unstored just after it moved its
    // subscription's activity time, and forgotten only once enqueue has stored it.
    auto subscriptions = (*websocket)->subscriptions();
    collected = collect_subscription_metrics(now, status, last_event, subscriptions, inbox::oldest_unstored(inbox));
  } else {
    // The empty list is enough, since the function returns before reading it. The call is made for
    // its debug line, which tells why nothing was collected.
    collected = collect_subscription_metrics(now, status, last_event, {});
  }
  // Releases the client itself, not just the result around it, so a websocket taken out of its
  // slot is not kept alive by the store work below.
  websocket->reset();

  auto storage = storage_slot.require();
  if (!storage) return fail(storage.error());
  return storage::Transaction::run(**storage, [&](storage::Connection& connection) -> Result<void> {
    for (const auto& [inbox, entry] : collected) {
      // Returning the error rolls back the offsets already written in this pass.
      if (auto written = write_offset(connection, inbox, entry); !written) return written;
    }
    return {};
  });
}

boost::asio::awaitable<void> subscription_metrics_tracker(SharedSlot<storage::Connection> storage,
                                                          SharedSlot<ws::Websocket> websocket,
                                                          std::shared_ptr<inbox::InboxState> inbox,
                                                          std::shared_ptr<ShutdownSignal::Listener> shutdown,
                                                          std::shared_ptr<ws::Timer> timer) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both branches are lambdas without captures that take what they need as parameters. Parameters
  // live in the coroutine's frame, whereas captures would live in the lambda object, which the
  // coroutine does not keep alive.
  auto shutdown_branch = [](std::shared_ptr<ShutdownSignal::Listener> listener) -> boost::asio::awaitable<void> {
    co_await listener->wait();
    debug(account_target, "shutting down metrics");
  };
  auto metrics_branch = [](SharedSlot<storage::Connection> storage, SharedSlot<ws::Websocket> websocket,
                           std::shared_ptr<inbox::InboxState> inbox,
                           std::shared_ptr<ws::Timer> timer) -> boost::asio::awaitable<void> {
    for (;;) {
      // Sleeping comes first, so nothing is written until one interval has passed, and each
      // interval starts when the previous pass has ended.
      co_await timer->sleep(subscription_metrics_interval);
      // A failed pass ends the tracker for the rest of the account's life, without a line:
      // it fails only while the account is shutting down or its store is failing.
      if (!update_subscription_metrics(*websocket, *storage, *inbox)) co_return;
    }
  };
  // Made outside the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto waiting = shutdown_branch(std::move(shutdown));
  auto passes = metrics_branch(std::move(storage), std::move(websocket), std::move(inbox), std::move(timer));
  // The branch that ends first cancels the other. A pass is a plain call without a suspension
  // point, so cancellation reaches the metrics branch while it sleeps and not in the middle of a
  // transaction.
  co_await (std::move(waiting) || std::move(passes));
}

}  // namespace vumo::core::account
