/*
 * Checks which offset is reported for each subscribed inbox and how a shutdown signal reaches its
 * listeners. The metrics tests pass fixed times and subscriptions to one function and look the
 * results up by inbox address, so no clock or connection is involved. The signal tests run
 * coroutines on a strand of a local io_context. Nothing runs there until the test calls poll, so
 * each poll marks the point where a waiting task may advance, and the order of poll, send and
 * reset is what is being tested.
 */
#include "account/subscription_metrics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "account/shutdown_signal.hpp"
#include "keypair/keypair.hpp"

namespace {

using namespace vumo::core;
using account::SubscriptionOffset;
using transport::websocket::ConnectionStatus;
using transport::websocket::Subscription;

// The address is the inbox byte repeated 33 times, so different inbox numbers give different map
// keys. Each call generates a new key pair, so an entry paired with another subscription's key
// would not compare equal.
Subscription subscription(std::uint8_t inbox, std::int64_t last_active, std::int64_t offset) {
  Subscription made;
  made.to_address = account::Bytes(33, inbox);
  made.as_keypair = keypair::SigningKeyPair::generate();
  made.last_active = last_active;
  made.offset = offset;
  return made;
}

TEST(SubscriptionMetrics, ActiveInboxesKeepTheirOffsetOthersTakeTheLastEventTime) {
  constexpr std::int64_t now = 1'000'000;
  constexpr std::int64_t last_event = 999'990;
  const std::vector<Subscription> subscriptions{
      subscription(1, now, 111),       // active now
      subscription(2, now - 5, 222),   // 5 s ago still counts as active
      subscription(3, now - 6, 333),   // 6 s ago does not
      subscription(4, 0, 444),         // never active since loading
  };
  const auto collected = account::collect_subscription_metrics(now, ConnectionStatus::Connected, last_event, subscriptions);
  ASSERT_EQ(collected.size(), 4u);
  // Same order as the subscriptions. The third was active at now - 6, one second too early, so it
  // gets 999'990 instead of its own 333.
  const std::int64_t expected[] = {111, 222, last_event, last_event};
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    EXPECT_EQ(collected.at(subscriptions[i].to_address),
              (SubscriptionOffset{subscriptions[i].as_keypair.public_key, expected[i]}))
        << "subscription " << i;
  }
}

TEST(SubscriptionMetrics, NoOffsetPassesAMessageReceivedAndNotYetStored) {
  constexpr std::int64_t now = 1'000'000;
  constexpr std::int64_t last_event = now - 1;
  const std::vector<Subscription> subscriptions{
      subscription(1, now - 20, 111),  // idle while its message waits behind a slow callback
      subscription(2, now, now - 2),   // active, with an older message still queued
      subscription(3, now - 20, 333),  // idle, its waiting message newer than the last event
      subscription(4, now - 20, 444),  // idle, nothing waiting
  };
  const std::map<account::Bytes, std::int64_t> oldest_unstored{{subscriptions[0].to_address, now - 16},
                                                               {subscriptions[1].to_address, now - 30},
                                                               {subscriptions[2].to_address, now}};
  const auto collected = account::collect_subscription_metrics(now, ConnectionStatus::Connected, last_event,
                                                               subscriptions, oldest_unstored);
  // Each value is the smaller of the usual offset and the oldest waiting message. The first inbox
  // is idle and would take now - 1, but its message from now - 16 holds it back. The third one's
  // message at now is later than now - 1, so it changes nothing.
  const std::int64_t expected[] = {now - 16, now - 30, last_event, last_event};
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    EXPECT_EQ(collected.at(subscriptions[i].to_address).offset, expected[i]) << "subscription " << i;
  }
}

TEST(SubscriptionMetrics, NothingIsCollectedUnlessConnectedWithAnEventReceived) {
  // Last active at 100, the time passed below, so only the status or the missing event can empty
  // the result.
  const std::vector<Subscription> subscriptions{subscription(1, 100, 50)};
  struct Case {
    ConnectionStatus status;
    std::int64_t last_event;
  };
  for (const auto& [status, last_event] : {Case{ConnectionStatus::Disconnected, 90}, Case{ConnectionStatus::Connecting, 90},
                                           Case{ConnectionStatus::Connected, 0}}) {
    EXPECT_TRUE(account::collect_subscription_metrics(100, status, last_event, subscriptions).empty())
        << static_cast<int>(status) << " " << last_event;
  }
}

TEST(SubscriptionMetrics, TheOffsetStatementTextIsExact) {
  EXPECT_STREQ(account::subscription_offset_update_sql,
               "UPDATE subscriptions SET offset = ?1\n"
               "WHERE to_address = (\n"
               "    SELECT id FROM addresses WHERE address=?2 LIMIT 1\n"
               ") AND as_address = (\n"
               "    SELECT id FROM addresses WHERE address=?3 LIMIT 1\n"
               ");");
}

TEST(ShutdownSignal, CountsListenersUntilTheirTasksLetGo) {
  boost::asio::io_context context;
  auto strand = boost::asio::make_strand(context);
  account::ShutdownSignal signal;
  auto first = signal.listen(strand);
  auto second = signal.listen(strand);
  int woken = 0;
  // The listener is taken by value, so the coroutine frame owns it and releases it when the task
  // ends. The captured reference lives in the lambda object, which therefore has to outlive the
  // coroutine.
  auto wait = [&woken](std::shared_ptr<account::ShutdownSignal::Listener> listener) -> boost::asio::awaitable<void> {
    co_await listener->wait();
    ++woken;
  };
  boost::asio::co_spawn(strand, wait(std::move(first)), boost::asio::detached);
  // Runs the task up to its wait, so that the signal finds it already suspended.
  context.poll();
  EXPECT_EQ(signal.send(), 2u);  // the waiting task and `second`, still held
  context.poll();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(signal.send(), 1u);  // the woken task let go of its listener
  second.reset();
  EXPECT_EQ(signal.send(), 0u);
}

TEST(ShutdownSignal, ReleasingTheSenderWakesItsListeners) {
  boost::asio::io_context context;
  auto strand = boost::asio::make_strand(context);
  // Held by pointer so that the test can destroy the sender while a task is still waiting on it.
  auto signal = std::make_unique<account::ShutdownSignal>();
  bool woken = false;
  auto wait = [&woken](std::shared_ptr<account::ShutdownSignal::Listener> listener) -> boost::asio::awaitable<void> {
    co_await listener->wait();
    woken = true;
  };
  boost::asio::co_spawn(strand, wait(signal->listen(strand)), boost::asio::detached);
  context.poll();
  // No send comes before this, so only the destruction can end the wait. The poll that follows
  // resumes the task.
  signal.reset();
  context.poll();
  EXPECT_TRUE(woken);
}

}  // namespace
