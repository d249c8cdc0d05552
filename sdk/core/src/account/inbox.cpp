#include "account/inbox.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "account/messaging_event.hpp"
#include "account/process_exit.hpp"
#include "e2e/e2e.hpp"
#include "encoding/hex.hpp"
#include "hashgraph/verify.hpp"
#include "log/log.hpp"
#include "storage/identity_queries.hpp"
#include "storage/inbox_queries.hpp"
#include "storage/transaction.hpp"
#include "time/ntp.hpp"
#include "transport/relay_generated.h"

namespace vumo::core::account::inbox {

namespace {

namespace ws = transport::websocket;
using storage::InboxEventKind;
using storage::InboxMessage;

constexpr std::string_view account_target = "vumo_sdk::account::account";
constexpr std::string_view inbox_target = "vumo_sdk::account::inbox";

void log_inbox(log::Level level, const std::string& text) { log::write(level, inbox_target, text); }
void log_account(log::Level level, const std::string& text) { log::write(level, account_target, text); }

using AttemptKey = std::tuple<Bytes, Bytes, std::int64_t>;

AttemptKey attempt_key(const Bytes& sender, const Bytes& recipient, std::int64_t sequence) {
  return {sender, recipient, sequence};
}

// Counts one more failed decryption and answers the count so far.
int count_failed_decryption(InboxState& state, const AttemptKey& key) {
  std::lock_guard lock(state.mutex);
  return ++state.failed_decryptions[key];
}

int failed_decryptions(InboxState& state, const AttemptKey& key) {
  std::lock_guard lock(state.mutex);
  auto found = state.failed_decryptions.find(key);
  return found == state.failed_decryptions.end() ? 0 : found->second;
}

void forget_failed_decryptions(InboxState& state, const AttemptKey& key) {
  std::lock_guard lock(state.mutex);
  state.failed_decryptions.erase(key);
}

InboxEventKind kind_of_payload(std::uint8_t type) {
  switch (type) {
    case 0: return InboxEventKind::Commit;
    case 1: return InboxEventKind::Welcome;
    case 2: return InboxEventKind::EncryptedMessage;
    case 3: return InboxEventKind::Proposal;
    case 4: return InboxEventKind::KeyPackage;
    default: return InboxEventKind::Invalid;
  }
}

constexpr std::uint8_t message_payload_type = 2;
constexpr std::size_t address_size = 33;

// The plaintext of a group message: the content must hold the MLS message in a MessageBody,
// the group (the recipient) must decrypt it, and the member who wrote it must be the relay
// sender and not this account's own leaf. Any refusal leaves partial MLS writes behind, so
// the caller rolls back. Runs inside the caller's transaction.
Result<Bytes> decrypt_group_message(storage::Connection& connection, const Bytes& sender, const Bytes& group,
                                    const Bytes& content) {
  const auto* body = hashgraph::verified_root<vumo::relay::MessageBody>(content);
  if (body == nullptr) {
    log_inbox(log::Level::Warn, "inbox: messaging event error: content does not verify as a message body");
    return fail(SdkErrorKind::WebsocketProtocolEncodingInvalid);
  }
  if (body->message() == nullptr) return fail(SdkErrorKind::WebsocketProtocolEncodingInvalid);
  const Bytes mls_message(body->message()->begin(), body->message()->end());
  auto decrypted = crypto::e2e::mls_group_decrypt(connection, group, mls_message);
  if (!decrypted) return fail(decrypted.error());
  if (decrypted->sender_address != sender) return fail(SdkErrorKind::MessageAuthenticationFailed);
  auto own = storage::query::keypair_signing_by_address(connection, decrypted->sender_address);
  if (!own) return fail(own.error());
  if (*own) return fail(SdkErrorKind::MessageAuthenticationFailed);
  return std::move(decrypted->plaintext);
}

// Why an enqueue attempt did not store: a plain error, or a group message that did not
// decrypt (then it is stored encrypted by a second attempt).
struct EnqueueFailure {
  SdkError error;
  bool undecryptable = false;
};

std::expected<EnqueueOutcome, EnqueueFailure> enqueue_once(storage::Connection& connection,
                                                           const ws::InboundMessage& message, bool decrypt,
                                                           bool& late) {
  using Outcome = std::expected<EnqueueOutcome, EnqueueFailure>;
  auto transaction = storage::Transaction::begin(connection);
  if (!transaction) return Outcome(std::unexpect, EnqueueFailure{transaction.error()});
  bool undecryptable = false;
  auto body = [&]() -> Result<EnqueueOutcome> {
    const Bytes& sender = message.sender;
    const Bytes& recipient = message.recipient;
    const auto sequence = static_cast<std::int64_t>(message.sequence);

    auto own = storage::query::keypair_signing_by_address(connection, sender);
    if (!own) return fail(own.error());
    if (*own) {
      log_inbox(log::Level::Debug, "inbox: message received that we sent, skipping");
      return EnqueueOutcome::Skipped;
    }
    log_inbox(log::Level::Debug, "inbox: message (" + std::string(ws::payload_type_display(message.type)) +
                                     ") received_sequence: " + std::to_string(message.sequence));

    auto stored = storage::query::inbox_count(connection, sender, recipient, sequence);
    if (!stored) return fail(stored.error());
    if (*stored > 0) {
      log_inbox(log::Level::Debug, "inbox: message duplicate, skipping");
      return EnqueueOutcome::Skipped;
    }

    auto sequence_rx = storage::query::metrics_sequence_rx(connection, sender, recipient);
    if (!sequence_rx) return fail(sequence_rx.error());
    bool next_in_order = true;
    if (*sequence_rx) {
      const auto last = static_cast<std::uint64_t>(**sequence_rx);
      if (message.sequence <= last) {
        // Behind the pair's place: a copy of one handed out already, unless its gap was given
        // up on before it came; then it was never handed out and goes out now.
        auto skipped = storage::query::inbox_skipped_holding(connection, sender, recipient, sequence);
        if (!skipped) return fail(skipped.error());
        if (!*skipped) {
          log_inbox(log::Level::Debug, "inbox: message duplicate, skipping last_sequence: " + std::to_string(last) +
                                           " received_sequence: " + std::to_string(message.sequence));
          return EnqueueOutcome::Skipped;
        }
        late = true;
      }
      next_in_order = !late && message.sequence == last + 1;
    } else {
      const std::uint64_t previous = message.sequence - 1;
      log_inbox(log::Level::Debug, "inbox: message storing sequence: " + std::to_string(previous));
      if (auto interned = storage::query::address_create(connection, sender); !interned) return fail(interned.error());
      if (auto created = storage::query::metrics_create(connection, sender, recipient, 0,
                                                        static_cast<std::int64_t>(previous));
          !created) {
        return fail(created.error());
      }
    }

    InboxEventKind kind = kind_of_payload(message.type);
    Bytes content = message.content;
    if (message.type == message_payload_type && next_in_order && decrypt) {
      auto plaintext = decrypt_group_message(connection, sender, recipient, message.content);
      if (!plaintext) {
        undecryptable = true;
        return fail(plaintext.error());
      }
      content = std::move(*plaintext);
      kind = InboxEventKind::DecryptedMessage;
    }

    if (auto interned = storage::query::address_create(connection, sender); !interned) return fail(interned.error());
    auto inserted =
        storage::query::inbox_create(connection, kind, sender, recipient, content, message.timestamp, sequence);
    if (!inserted) {
      // The unique index caught a copy stored in the meantime: a duplicate, not a failure.
      if (inserted.error() == SdkErrorKind::StorageConstraint) return EnqueueOutcome::Skipped;
      return fail(inserted.error());
    }
    return next_in_order || late ? EnqueueOutcome::Next : EnqueueOutcome::Deferred;
  };
  auto outcome = body();
  if (!outcome) {
    return Outcome(std::unexpect, EnqueueFailure{std::move(*transaction).rollback(std::move(outcome.error())),
                                                 undecryptable});
  }
  if (auto committed = std::move(*transaction).commit(); !committed) {
    return Outcome(std::unexpect, EnqueueFailure{std::move(committed.error())});
  }
  return *outcome;
}

// Moves the pair past a message that leaves the queue. One that came late, after its gap was
// skipped, lies behind the pair's place already: only its sequence leaves the skipped run, so
// that a copy of it arriving later is a duplicate.
Result<void> retire_place(storage::Connection& connection, const Bytes& sender, const Bytes& recipient,
                          std::int64_t sequence) {
  auto skipped = storage::query::inbox_skipped_holding(connection, sender, recipient, sequence);
  if (!skipped) return fail(skipped.error());
  if (*skipped) return storage::query::inbox_skipped_remove(connection, sender, recipient, sequence);
  return storage::query::metrics_sequence_rx_update(connection, sequence, sender, recipient);
}

// A message handed out and handled leaves the queue: its pair moves past it and its row goes.
Result<void> retire_message(storage::Connection& connection, const InboxMessage& message) {
  if (auto retired = retire_place(connection, message.sender, message.recipient, message.sequence); !retired) {
    return retired;
  }
  return storage::query::inbox_delete(connection, message.sender, message.recipient, message.sequence);
}

}  // namespace

Result<EnqueueOutcome> enqueue(storage::Connection& connection, InboxState& state,
                               const ws::InboundMessage& message) {
  log_account(log::Level::Debug, "inbox: queueing message");
  if (message.sender.size() < address_size || message.recipient.size() < address_size) {
    log_account(log::Level::Warn,
                "inbox: message dropped: " + SdkError(SdkErrorKind::KeyPairPublicKeyInvalidLength).text());
    return EnqueueOutcome::Skipped;
  }
  bool late = false;
  auto outcome = enqueue_once(connection, message, true, late);
  if (!outcome && outcome.error().undecryptable) {
    // Dropping it would leave a gap that holds back its pair for good: it is kept encrypted
    // and tried again when dequeued, until it is set aside.
    const auto key = attempt_key(message.sender, message.recipient, static_cast<std::int64_t>(message.sequence));
    count_failed_decryption(state, key);
    log_inbox(log::Level::Warn, "inbox: message sequence " + std::to_string(message.sequence) +
                                    " could not be decrypted, stored encrypted: " + outcome.error().error.text());
    late = false;
    outcome = enqueue_once(connection, message, false, late);
  }
  if (!outcome) {
    log_account(log::Level::Warn, "inbox: queueing message failed with " + outcome.error().error.text());
    return fail(std::move(outcome.error().error));
  }
  if (late && *outcome == EnqueueOutcome::Next) {
    log_inbox(log::Level::Info, "inbox: message from " + encoding::hex_encode(message.sender) + " to " +
                                    encoding::hex_encode(message.recipient) + " sequence " +
                                    std::to_string(message.sequence) + " arrived after its gap was skipped, delivering it");
  }
  if (*outcome != EnqueueOutcome::Next) log_account(log::Level::Debug, "inbox: stored message, deffered processing");
  return *outcome;
}

DequeueOutcome dequeue(InboxCursor& cursor, InboxState& state) {
  storage::Connection& connection = *cursor.connection_;
  auto transaction = storage::Transaction::begin(connection);
  if (!transaction) {
    log_inbox(log::Level::Warn, "inbox: next message error: " + transaction.error().text());
    return DequeueOutcome::Failed;
  }
  std::optional<AttemptKey> undecryptable;
  std::vector<AttemptKey> set_aside;
  auto body = [&]() -> Result<std::optional<InboxMessage>> {
    if (const auto& held = cursor.held_) {
      log_inbox(log::Level::Debug, "inbox: dequeue message (" + std::string(storage::inbox_event_kind_name(held->kind)) +
                                       ") sequence: " + std::to_string(held->sequence));
      if (auto retired = retire_message(connection, *held); !retired) return fail(retired.error());
    }
    for (;;) {
      auto next = cursor.pair_ ? storage::query::inbox_next_of_pair(connection, cursor.pair_->first, cursor.pair_->second)
                               : storage::query::inbox_next(connection);
      if (!next) return fail(next.error());
      if (!*next) {
        log_inbox(log::Level::Debug, "inbox: no more events");
        return std::optional<InboxMessage>();
      }
      InboxMessage& message = **next;
      log_inbox(log::Level::Debug, "inbox: got next message (" +
                                       std::string(storage::inbox_event_kind_name(message.kind)) +
                                       ") sequence: " + std::to_string(message.sequence));
      if (message.kind != InboxEventKind::EncryptedMessage) return next;

      const auto key = attempt_key(message.sender, message.recipient, message.sequence);
      if (failed_decryptions(state, key) >= kDecryptionAttempts) {
        // Set aside: the pair moves past it, so neither it nor the pair's later messages wait
        // on it any longer; the row stays for inspection.
        if (auto retired = retire_place(connection, message.sender, message.recipient, message.sequence); !retired) {
          return fail(retired.error());
        }
        log_inbox(log::Level::Warn, "inbox: message from " + encoding::hex_encode(message.sender) + " sequence " +
                                        std::to_string(message.sequence) +
                                        " set aside after failed decryption attempts");
        set_aside.push_back(key);
        continue;
      }
      auto plaintext = decrypt_group_message(connection, message.sender, message.recipient, message.message);
      if (!plaintext) {
        undecryptable = key;
        return fail(plaintext.error());
      }
      message.kind = InboxEventKind::DecryptedMessage;
      message.message = std::move(*plaintext);
      if (auto updated = storage::query::inbox_update(connection, message.kind, message.message, message.sender,
                                                      message.recipient, message.sequence);
          !updated) {
        return fail(updated.error());
      }
      return next;
    }
  };
  auto outcome = body();
  if (!outcome) {
    const SdkError error = std::move(*transaction).rollback(std::move(outcome.error()));
    log_inbox(log::Level::Warn, "inbox: next message error: " + error.text());
    if (!undecryptable) return DequeueOutcome::Failed;
    count_failed_decryption(state, *undecryptable);
    return DequeueOutcome::Retry;
  }
  if (auto committed = std::move(*transaction).commit(); !committed) {
    log_inbox(log::Level::Warn, "inbox: next message error: " + committed.error().text());
    return DequeueOutcome::Failed;
  }
  // Only now, with the transaction committed, does the cursor move on: after a failure it
  // still holds the message to retire.
  for (const auto& key : set_aside) forget_failed_decryptions(state, key);
  cursor.held_ = std::move(*outcome);
  if (!cursor.held_) return DequeueOutcome::Empty;
  forget_failed_decryptions(state, attempt_key(cursor.held_->sender, cursor.held_->recipient, cursor.held_->sequence));
  return DequeueOutcome::Message;
}

bool retire(InboxCursor& cursor) {
  if (!cursor.held_) return true;
  const InboxMessage& held = *cursor.held_;
  log_inbox(log::Level::Debug, "inbox: retire message (" + std::string(storage::inbox_event_kind_name(held.kind)) +
                                   ") sequence: " + std::to_string(held.sequence));
  // Also once the account is gone: the application has had the event.
  auto retired = [&]() -> Result<void> {
    auto transaction = storage::Transaction::begin(*cursor.connection_, storage::Transaction::OnSealed::Proceed);
    if (!transaction) return fail(transaction.error());
    if (auto done = retire_message(*cursor.connection_, held); !done) {
      return fail(std::move(*transaction).rollback(std::move(done.error())));
    }
    return std::move(*transaction).commit();
  }();
  if (!retired) {
    log_inbox(log::Level::Warn, "inbox: retire message error: " + retired.error().text());
    return false;
  }
  cursor.held_.reset();
  return true;
}

namespace {

using Pair = std::pair<Bytes, Bytes>;

// Ends the pair's delivery, unless a message of it became ready meanwhile: then true, and the
// delivery looks once more.
bool delivery_goes_on(InboxState& state, const Pair& pair) {
  std::lock_guard lock(state.mutex);
  auto found = state.delivering.find(pair);
  if (found == state.delivering.end()) return false;
  if (found->second) {
    found->second = false;
    return true;
  }
  state.delivering.erase(found);
  return false;
}

// Ends the pair's delivery on every way out, a handler that throws included.
struct DeliveryEnd {
  InboxState& state;
  const Pair& pair;
  bool done = false;
  ~DeliveryEnd() {
    if (done) return;
    std::lock_guard lock(state.mutex);
    state.delivering.erase(pair);
  }
};

// One delivery of `pair`: its ready messages in sequence order, each handed to the handler and
// retired by the dequeue that follows. It stops before handing out a message once the account
// is shut down or the application is going away; that message stays stored, not retired.
// Shut down while a handler ran, or while its thread was held in a dequeue (in the
// application's log callback), it retires the message handed out before alone and fetches,
// decrypts and writes nothing more: the connection it holds keeps the store's hold (see
// Account::shutdown), and whatever it left is the next account's.
void deliver(const AccountParts& parts, const Pair& pair) {
  // First, so that it ends last, once the store this delivery holds has been let go.
  const process_exit::LibraryWork work;
  InboxState& state = *parts.inbox;
  DeliveryEnd end{state, pair};
  const auto connection = parts.storage->load();
  if (!connection) return;
  InboxCursor cursor(*connection, pair);
  const AccountCallbacks& callbacks = *parts.callbacks;
  for (;;) {
    if (!parts.storage->load()) {
      retire(cursor);
      return;
    }
    switch (dequeue(cursor, state)) {
      case DequeueOutcome::Message: {
        // Shut down while it was fetched: it stays stored, not handed out.
        if (!parts.storage->load()) return;
        const auto hand_out = [&] { handle_messaging_event(parts, *cursor.message()); };
        if (callbacks.admit) {
          if (!callbacks.admit(hand_out)) return;
        } else {
          hand_out();
        }
        continue;
      }
      case DequeueOutcome::Retry: continue;
      case DequeueOutcome::Failed:
        // Shut down while it dequeued (its thread held meanwhile): the store refused the
        // rest, and the message handed out before still has to go.
        if (!parts.storage->load()) retire(cursor);
        return;
      case DequeueOutcome::Empty:
        if (delivery_goes_on(state, pair)) continue;
        end.done = true;
        return;
    }
  }
}

// Starts the delivery of `pair` unless one is running, which then looks once more.
void start_delivery(const AccountParts& parts, Pair pair) {
  {
    std::lock_guard lock(parts.inbox->mutex);
    auto [found, added] = parts.inbox->delivering.try_emplace(pair, false);
    if (!added) {
      found->second = true;
      return;
    }
  }
  if (!parts.callbacks->deliver) return deliver(parts, pair);
  parts.callbacks->deliver([parts, pair = std::move(pair)] { deliver(parts, pair); });
}

}  // namespace

void drain(const AccountParts& parts) {
  auto connection = parts.storage->load();
  if (!connection) return;
  auto ready = storage::Transaction::run(*connection, [](storage::Connection& held) {
    return storage::query::inbox_ready_pairs(held);
  });
  connection.reset();
  if (!ready) {
    log_inbox(log::Level::Warn, "inbox: next message error: " + ready.error().text());
    return;
  }
  for (auto& pair : *ready) start_delivery(parts, std::move(pair));
}

void note_received(InboxState& state, const ws::InboundMessage& message) {
  std::lock_guard lock(state.mutex);
  state.unstored[message.recipient].insert(message.timestamp);
}

std::map<Bytes, std::int64_t> oldest_unstored(InboxState& state) {
  std::lock_guard lock(state.mutex);
  std::map<Bytes, std::int64_t> oldest;
  for (const auto& [recipient, timestamps] : state.unstored) oldest.emplace(recipient, *timestamps.begin());
  return oldest;
}

std::map<Bytes, ReplayProgress> replay_progress(InboxState& state) {
  std::lock_guard lock(state.mutex);
  std::map<Bytes, ReplayProgress> progress;
  for (const auto& [recipient, replay] : state.replays) {
    progress.emplace(recipient, ReplayProgress{replay.handled, replay.handling > 0});
  }
  return progress;
}

std::vector<storage::InboxGap> GapWatch::due(const std::vector<storage::InboxGap>& found, Duration now,
                                             Duration window, std::uint64_t connection,
                                             const std::set<Bytes>& replaying) {
  if (connection != connection_) {
    since_.clear();
    replay_seen_.clear();
    connection_ = connection;
  }
  for (const auto& recipient : replaying) replay_seen_[recipient] = now;
  std::map<std::tuple<Bytes, Bytes, std::int64_t, std::int64_t>, Duration> still;
  std::vector<storage::InboxGap> due;
  for (const auto& gap : found) {
    auto key = std::make_tuple(gap.sender, gap.recipient, gap.sequence_rx, gap.next_stored);
    auto known = since_.find(key);
    Duration since = known == since_.end() ? now : known->second;
    if (auto seen = replay_seen_.find(gap.recipient); seen != replay_seen_.end()) since = std::max(since, seen->second);
    if (now - since >= window) {
      due.push_back(gap);
    } else {
      still.emplace(std::move(key), since);
    }
  }
  since_ = std::move(still);
  return due;
}

Result<bool> skip_gap(storage::Connection& connection, const storage::InboxGap& gap) {
  return skip_gap(connection, gap, time::ntp::network_now_unix_seconds());
}

Result<bool> skip_gap(storage::Connection& connection, const storage::InboxGap& gap, std::int64_t skipped_at) {
  auto skipped = storage::Transaction::run(connection, [&](storage::Connection& held) -> Result<bool> {
    // Exactly as found: a pair that moved on, or a gap partly filled since, is left alone.
    auto gaps = storage::query::inbox_gaps(held);
    if (!gaps) return fail(gaps.error());
    if (std::find(gaps->begin(), gaps->end(), gap) == gaps->end()) return false;
    if (auto advanced =
            storage::query::metrics_sequence_rx_update(held, gap.next_stored - 1, gap.sender, gap.recipient);
        !advanced) {
      return fail(advanced.error());
    }
    if (auto recorded = storage::query::inbox_skipped_create(held, gap.sender, gap.recipient,
                                                             {gap.sequence_rx + 1, gap.next_stored - 1, skipped_at});
        !recorded) {
      return fail(recorded.error());
    }
    return true;
  });
  if (skipped && *skipped) {
    const std::int64_t first = gap.sequence_rx + 1;
    const std::int64_t last = gap.next_stored - 1;
    log_inbox(log::Level::Warn, "inbox: skipping messages that never arrived from " + encoding::hex_encode(gap.sender) +
                                    " to " + encoding::hex_encode(gap.recipient) + ": sequence " +
                                    std::to_string(first) + (last > first ? " to " + std::to_string(last) : ""));
  }
  return skipped;
}

namespace {

void forget_unstored(InboxState& state, const ws::InboundMessage& message) {
  std::lock_guard lock(state.mutex);
  auto found = state.unstored.find(message.recipient);
  if (found == state.unstored.end()) return;
  if (auto one = found->second.find(message.timestamp); one != found->second.end()) found->second.erase(one);
  if (found->second.empty()) state.unstored.erase(found);
}

// Counts a replayed message from the start of its handling to its end (the drain it starts
// included), so that no gap's window runs out while it is being handled.
class ReplayHandling {
 public:
  ReplayHandling(InboxState& state, const ws::InboundMessage& message) : state_(state) {
    if (!message.replayed) return;
    std::lock_guard lock(state_.mutex);
    replay_ = &state_.replays[message.recipient];
    ++replay_->handled;
    ++replay_->handling;
  }
  ~ReplayHandling() {
    if (replay_ == nullptr) return;
    std::lock_guard lock(state_.mutex);
    ++replay_->handled;
    --replay_->handling;
  }
  ReplayHandling(const ReplayHandling&) = delete;
  ReplayHandling& operator=(const ReplayHandling&) = delete;

 private:
  InboxState& state_;
  // Map nodes stay put, and no entry is ever erased.
  InboxState::Replay* replay_ = nullptr;
};

}  // namespace

void receive(const AccountParts& parts, const ws::InboundMessage& message) {
  auto connection = parts.storage->load();
  if (!connection || !parts.websocket->load()) return;
  const ReplayHandling handling(*parts.inbox, message);
  auto outcome = enqueue(*connection, *parts.inbox, message);
  if (!outcome) return;
  // Stored (or known not to need storing) before its handling, which may take long, begins.
  forget_unstored(*parts.inbox, message);
  if (*outcome == EnqueueOutcome::Next) start_delivery(parts, {message.sender, message.recipient});
}

}  // namespace vumo::core::account::inbox
