#pragma once

// The account's inbound queue: every message event from the relay is stored, then handed to
// the messaging event handler strictly in per-(sender, recipient) sequence order. Group
// messages are decrypted only when they are the next of their pair.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "account/parts.hpp"
#include "error/sdk_error.hpp"
#include "storage/connection.hpp"
#include "storage/inbox_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "transport/websocket/events.hpp"

namespace vumo::core::account::inbox {

// How often a stored message that does not decrypt is tried before it is set aside.
inline constexpr int kDecryptionAttempts = 3;

// Per account, shared by everything that stores or drains its inbox.
struct InboxState {
  // Guards every member below; held only for a few instructions, never across store work.
  std::mutex mutex;
  // The (sender, recipient) pairs whose messages are being handed out, by one delivery each,
  // so that no message is handed to the handler twice; true when a message of the pair became
  // ready meanwhile and the delivery must look once more before it ends.
  std::map<std::pair<Bytes, Bytes>, bool> delivering;
  // Failed decryptions per (sender, recipient, sequence) of a stored message. Kept in
  // memory on purpose: a restart gives every such message a fresh round of attempts.
  std::map<std::tuple<Bytes, Bytes, std::int64_t>, int> failed_decryptions;
  // Timestamps of the messages the relay client has received and enqueue has not stored
  // yet, by recipient. Only memory holds them, and the relay replays by timestamp, so the
  // replay point stored for their subscription must not pass the oldest of them.
  std::map<Bytes, std::multiset<std::int64_t>> unstored;
  // The relay replays what it stored before a subscribe, and the relay client marks what
  // arrives for an inbox before the relay answers its subscribe (`InboundMessage::replayed`).
  // By recipient: `handled` counts the starts and ends of handling such messages, `handling`
  // those being handled now.
  struct Replay {
    std::uint64_t handled = 0;
    std::uint64_t handling = 0;
  };
  std::map<Bytes, Replay> replays;
};

// Grows while replayed messages of one recipient are handled; the same value twice, with
// `busy` false both times, means none was handled in between.
struct ReplayProgress {
  std::uint64_t handled = 0;
  bool busy = false;
  friend bool operator==(const ReplayProgress&, const ReplayProgress&) = default;
};
// By recipient, of every recipient that has had a replayed message.
std::map<Bytes, ReplayProgress> replay_progress(InboxState& state);

// The relay client's word that `message` was received: it counts as unstored until
// `receive` has run enqueue for it successfully.
void note_received(InboxState& state, const transport::websocket::InboundMessage& message);

// The timestamp of the oldest unstored message of each recipient that has one.
std::map<Bytes, std::int64_t> oldest_unstored(InboxState& state);

enum class EnqueueOutcome {
  Skipped,   // own message, duplicate, or an address shorter than 33 bytes: nothing stored
  Next,      // stored, and the next of its pair: drain now
  Deferred,  // stored behind a gap of its pair
};

// Stores one message event in one exclusive transaction. A next-in-order group message is
// decrypted on the way in; when that fails it is stored encrypted instead and counted as a
// failed attempt.
Result<EnqueueOutcome> enqueue(storage::Connection& connection, InboxState& state,
                               const transport::websocket::InboundMessage& message);

enum class DequeueOutcome {
  Message,  // the cursor holds the next message
  Empty,    // nothing is eligible; the held message was retired
  Failed,   // a store error, logged; nothing changed, the held message is not retired
  Retry,    // the next message did not decrypt, logged and counted; nothing changed, call again
};

// The state of one drain: the message handed out last, retired by the next dequeue.
class InboxCursor {
 public:
  // Over every pair, the oldest ready row first.
  explicit InboxCursor(storage::Connection& connection) : connection_(&connection) {}
  // Over the rows of one (sender, recipient) pair.
  InboxCursor(storage::Connection& connection, std::pair<Bytes, Bytes> pair)
      : connection_(&connection), pair_(std::move(pair)) {}

  // The message handed out by the last successful dequeue; valid until the next call.
  const storage::InboxMessage* message() const { return held_ ? &*held_ : nullptr; }

 private:
  friend DequeueOutcome dequeue(InboxCursor& cursor, InboxState& state);
  friend bool retire(InboxCursor& cursor);
  storage::Connection* connection_;
  std::optional<std::pair<Bytes, Bytes>> pair_;
  std::optional<storage::InboxMessage> held_;
};

// In one exclusive transaction: retires the held message (its pair's `sequence_rx` advances
// to it and its row goes), sets aside next messages that failed to decrypt too often, and
// fetches the next message, decrypting it and storing the plaintext when it is encrypted.
DequeueOutcome dequeue(InboxCursor& cursor, InboxState& state);

// In one exclusive transaction: retires the held message and fetches nothing, also once the
// store is sealed (its account gone: the application has had the message). True when nothing
// was held or it is retired; false after a store error, logged, with the message still held
// (stored, to be handed out again).
bool retire(InboxCursor& cursor);

// Starts a delivery for every pair with a stored message that is next in order: the pair's
// messages go to the messaging event handler one after another, each retired only once the
// handler has returned. A pair whose delivery is running already is looked at once more by
// it instead; the pairs are independent of each other, so a handler held up on one message
// holds up its own pair alone.
void drain(const AccountParts& parts);

// Since when each gap of the inbox has held its pair's later rows, counted within one
// connection only and from the end of the replay of its own recipient: every connect
// resubscribes, and until the relay's replay of that inbox is over it may still fill the
// gap, however long the replay takes. Another inbox's replay, or its live traffic, does not
// hold the gap open.
class GapWatch {
 public:
  using Duration = std::chrono::nanoseconds;
  // Of the gaps `found` at `now` on connection number `connection`, those that have held for
  // at least `window` since the replay of their recipient was last seen going on
  // (`replaying`: the recipients of which a replayed message was handled since the previous
  // call, or is being handled). A gap whose pair moved on, or that is no longer found, is
  // forgotten.
  std::vector<storage::InboxGap> due(const std::vector<storage::InboxGap>& found, Duration now, Duration window,
                                     std::uint64_t connection, const std::set<Bytes>& replaying);
  void clear() { since_.clear(); }

 private:
  std::uint64_t connection_ = 0;
  std::map<Bytes, Duration> replay_seen_;
  std::map<std::tuple<Bytes, Bytes, std::int64_t, std::int64_t>, Duration> since_;
};

// How long a skipped run is remembered (see `skip_gap`); the stored-work pass forgets older
// ones. A message of a run arriving later than this, or after its pair has skipped
// `storage::kSkippedRunsPerPair` newer runs, is taken for a copy of one handed out already.
inline constexpr std::chrono::seconds kSkippedRunKept = std::chrono::days(30);

// Gives up on the missing messages of one gap: when its pair still waits at the same place,
// the pair's `sequence_rx` moves to just before its next stored row, the missing run is
// recorded as skipped at `skipped_at` (network Unix seconds; one of them arriving later is
// handed out then, not taken for a duplicate), and a warn line names the pair and the missing
// sequence numbers. True when it did.
Result<bool> skip_gap(storage::Connection& connection, const storage::InboxGap& gap, std::int64_t skipped_at);
// The same, skipped now.
Result<bool> skip_gap(storage::Connection& connection, const storage::InboxGap& gap);

// The relay client's message handler: stores the event and starts its pair's delivery when
// it was the next of its pair. Without a store or a relay client (not configured, shut down) it does nothing.
// A message whose enqueue failed stays unstored (see `note_received`).
void receive(const AccountParts& parts, const transport::websocket::InboundMessage& message);

}  // namespace vumo::core::account::inbox
