/*
 * Runs a connected account's periodic work: an endless timer loop purges expired rows and gives up
 * sequence gaps that have waited out their window. Each round reloads the storage and relay
 * client, ends the loop if either is gone, and does nothing further while the relay is not
 * connected. The gap watch, the last replay readings and the last purge time live in the
 * coroutine's frame and carry over between rounds. The loop is raced against the shutdown
 * listener, and whichever finishes first ends the task.
 */
#include "account/upkeep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "account/inbox.hpp"
#include "account/process_queues.hpp"
#include "log/log.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::account {

namespace {

namespace ws = transport::websocket;
using Duration = ws::Timer::Duration;

constexpr std::string_view target = "vumo_sdk::account::account";

// Counts the connects: each one asks for a stored-work pass.
std::uint64_t connection_number(StoredWorkState& state) {
  std::lock_guard lock(state.mutex);
  return state.requests;
}

// The connect's own pass purges too; one running now makes this round's purge redundant.
bool pass_running(StoredWorkState& state) {
  std::lock_guard lock(state.mutex);
  return state.running;
}

// Skips the gaps that have waited long enough; true when any was skipped.
bool skip_due_gaps(storage::Connection& store, inbox::GapWatch& watch, Duration now, Duration window,
                   std::uint64_t connection, const std::set<Bytes>& replaying) {
  // The gaps are listed in one transaction and each is skipped by a later call of its own, so one
  // failed skip is logged and the rest still go ahead.
  auto found = storage::Transaction::run(store, [](storage::Connection& held) {
    return storage::query::inbox_gaps(held);
  });
  if (!found) {
    log::write(log::Level::Warn, target, "inbox: gap check failed with " + found.error().text());
    return false;
  }
  bool skipped_any = false;
  for (const auto& gap : watch.due(*found, now, window, connection, replaying)) {
    auto skipped = inbox::skip_gap(store, gap);
    if (!skipped) {
      log::write(log::Level::Warn, target, "inbox: gap skip failed with " + skipped.error().text());
      continue;
    }
    skipped_any = skipped_any || *skipped;
  }
  return skipped_any;
}

boost::asio::awaitable<void> rounds(AccountParts parts, UpkeepOptions options) {
  const auto& timer = options.timer;
  inbox::GapWatch gaps;
  std::map<Bytes, inbox::ReplayProgress> seen_replay;
  // Starting from now rather than zero makes the first purge wait a whole interval.
  Duration last_purge = timer->now();
  for (;;) {
    co_await timer->sleep(options.check_interval);
    auto store = parts.storage->load();
    auto websocket = parts.websocket->load();
    if (!store || !websocket) co_return;  // shut down
    if (websocket->status() != ws::ConnectionStatus::Connected) {
      // Nothing can fill a gap now; the next connect's replay gets a whole window.
      gaps.clear();
      continue;
    }
    const Duration now = timer->now();
    if (now - last_purge >= options.purge_interval) {
      // The time moves on even when the purge is left to a running pass. With a 600 second
      // interval, the next attempt is then about 600 seconds away, not one check away.
      last_purge = now;
      if (!pass_running(*parts.stored_work)) {
        auto purge = purge_expired(store, websocket);
        co_await std::move(purge);
      }
    }
    // Read after the purge, which may suspend for long enough to see a reconnect; the time passed
    // to the gap check is read afresh for the same reason.
    const std::uint64_t connection = connection_number(*parts.stored_work);
    auto replay = inbox::replay_progress(*parts.inbox);
    std::set<Bytes> replaying;
    for (const auto& [recipient, progress] : replay) {
      const auto before = seen_replay.find(recipient);
      // A replay counts as over only when it is not busy and its progress equals the previous
      // round's. With 5 second checks, a recipient first seen idle at second 5 still counts as
      // replaying and is released at second 10 if nothing moved.
      if (progress.busy || before == seen_replay.end() || before->second != progress) replaying.insert(recipient);
    }
    seen_replay = std::move(replay);
    const bool skipped = skip_due_gaps(*store, gaps, timer->now(), options.gap_window, connection, replaying);
    store.reset();
    websocket.reset();
    // A skipped gap no longer holds back the rows behind it, so they are handed out now instead of
    // waiting for another message to trigger it.
    if (skipped) inbox::drain(parts);
  }
}

}  // namespace

boost::asio::awaitable<void> upkeep(AccountParts parts, UpkeepOptions options,
                                    std::shared_ptr<ShutdownSignal::Listener> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!options.timer) options.timer = ws::make_steady_timer();
  auto waiting = [](std::shared_ptr<ShutdownSignal::Listener> listener) -> boost::asio::awaitable<void> {
    co_await listener->wait();
    log::write(log::Level::Debug, target, "shutting down upkeep");
  };
  // Made outside the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto stop = waiting(std::move(shutdown));
  auto work = rounds(std::move(parts), std::move(options));
  // When one side finishes, the operator cancels the other, so a loop that ends because the
  // storage is gone does not leave the listener waiting.
  co_await (std::move(stop) || std::move(work));
}

}  // namespace vumo::core::account
