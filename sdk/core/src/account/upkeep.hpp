#pragma once

// Work a connected account does on a schedule instead of waiting for the next connect: rows
// whose time to live has passed are purged, and a gap in a pair's sequence that the relay's
// replay did not fill is given up once it has held the pair's later rows long enough after
// the replay.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "account/parts.hpp"
#include "account/shutdown_signal.hpp"
#include "transport/websocket/timer.hpp"

namespace vumo::core::account {

struct UpkeepOptions {
  // Expired rows are purged at least this often while connected (each connect purges too).
  std::chrono::seconds purge_interval{600};
  // How long a gap may hold its pair's later rows, on one connection and once the relay's
  // replay is over, before it is skipped.
  std::chrono::seconds gap_window{60};
  // How often the task looks; a gap is skipped at most this much later than its window.
  std::chrono::seconds check_interval{5};
  // The steady clock when absent.
  std::shared_ptr<transport::websocket::Timer> timer;
};

// The account's upkeep task: every `check_interval` of the timer, while the relay client is
// connected, purges when due and skips the gaps that are due (then hands out the rows behind
// them), until the shutdown listener wakes. Runs on the strand the listener was made for.
boost::asio::awaitable<void> upkeep(AccountParts parts, UpkeepOptions options,
                                    std::shared_ptr<ShutdownSignal::Listener> shutdown);

}  // namespace vumo::core::account
