#pragma once

// Queries of the inbox's ordering: duplicate detection, the next row in per-pair sequence
// order, retiring a handed-out row, and the group membership a response is checked against.
// None begins a transaction: the caller runs them inside its own.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"
#include "storage/messaging_queries.hpp"

namespace vumo::core::storage {

// A (sender, recipient) pair whose stored rows all wait behind missing sequence numbers:
// `sequence_rx` + 1 up to `next_stored` - 1 never arrived.
struct InboxGap {
  Bytes sender;
  Bytes recipient;
  std::int64_t sequence_rx = 0;
  std::int64_t next_stored = 0;
  friend bool operator==(const InboxGap&, const InboxGap&) = default;
};

// A run of a pair's sequence numbers that was given up on as never arrived: `first` to `last`.
// It is kept as an inbox row of its own, under the negated `first` (real sequences are
// positive) with `last` as its timestamp and `skipped_at` (network Unix seconds; 0 when not
// known) as its message, so that a message of the run arriving after all is known to be late
// rather than a duplicate. Runs of one pair never overlap.
struct InboxSkipped {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t skipped_at = 0;
  friend bool operator==(const InboxSkipped&, const InboxSkipped&) = default;
};

// The most skipped runs one pair keeps: a peer that leaves a gap before every message must
// not grow the store, nor the look-up every retired message makes, without bound.
inline constexpr std::int64_t kSkippedRunsPerPair = 128;

}  // namespace vumo::core::storage

namespace vumo::core::storage::query {

// Records the skipped run `skipped` of (from, to); beyond `kSkippedRunsPerPair` runs of the
// pair, the oldest (lowest numbers) are forgotten.
Result<void> inbox_skipped_create(Connection& connection, ByteView from_address, ByteView to_address,
                                  const InboxSkipped& skipped);

// Forgets every skipped run given up on at or before `skipped_before`. A run whose time is not
// known (recorded before runs carried one) is given `now` first.
Result<void> inbox_skipped_expire(Connection& connection, std::int64_t now, std::int64_t skipped_before);

// The skipped run of (from, to) that holds `sequence`, if any.
Result<std::optional<InboxSkipped>> inbox_skipped_holding(Connection& connection, ByteView from_address,
                                                          ByteView to_address, std::int64_t sequence);

// Takes `sequence` out of the skipped run of (from, to) that holds it (the run is split or
// removed); nothing holds it is no error.
Result<void> inbox_skipped_remove(Connection& connection, ByteView from_address, ByteView to_address,
                                  std::int64_t sequence);

// The number of inbox rows of (from, to, sequence): 0 or 1 given the table's unique index.
Result<std::int64_t> inbox_count(Connection& connection, ByteView from_address, ByteView to_address,
                                 std::int64_t sequence);

// Of all rows whose sequence follows their own pair's `sequence_rx`, or that arrived late
// within a skipped run of their pair, the one stored first. A row whose pair has no metrics
// row is never chosen. Sender and recipient that are not byte strings, or a NULL event,
// message, timestamp or sequence, give StorageColumnTypeMismatch.
Result<std::optional<InboxMessage>> inbox_next(Connection& connection);

// The row of the (from, to) pair that follows its `sequence_rx`, if stored.
Result<std::optional<InboxMessage>> inbox_next_of_pair(Connection& connection, ByteView from_address,
                                                      ByteView to_address);

// The (sender, recipient) pairs whose row after `sequence_rx` is stored, oldest row first.
Result<std::vector<std::pair<Bytes, Bytes>>> inbox_ready_pairs(Connection& connection);

// Removes the row of (from, to, sequence); no such row is no error.
Result<void> inbox_delete(Connection& connection, ByteView from_address, ByteView to_address, std::int64_t sequence);

// Sets `sequence_rx` of the (from, to) pair; no row for the pair is no error.
Result<void> metrics_sequence_rx_update(Connection& connection, std::int64_t sequence_rx, ByteView from_address,
                                        ByteView to_address);

// Every pair that has rows after its `sequence_rx` but not the one right after it.
Result<std::vector<InboxGap>> inbox_gaps(Connection& connection);

// Every member address of the group stored at `group_address`; empty for no such group.
Result<std::vector<Bytes>> group_members(Connection& connection, ByteView group_address);

}  // namespace vumo::core::storage::query
