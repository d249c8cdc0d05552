/*
 * Works through what waits in the store when a connection asks for it: purges expired entries,
 * drains the inbox, sends the outbox rows in turn and then tells the application. process_queues
 * lets one pass run per account and turns requests made meanwhile into a further round. run_round
 * does the steps in order and, before each outbox row, compares its request number with the shared
 * StoredWorkState to see whether a newer request has replaced it. Store transactions end before
 * anything is awaited, so none stays open during relay traffic.
 */
#include "account/process_queues.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/inbox.hpp"
#include "account/operation.hpp"
#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"
#include "log/log.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/transaction.hpp"
#include "storage/upkeep_queries.hpp"
#include "transport/websocket/events.hpp"

namespace vumo::core::account {

namespace {

namespace ws = transport::websocket;
using storage::InboxEventKind;

constexpr std::string_view target = "vumo_sdk::account::account";
constexpr std::string_view outbox_target = "vumo_sdk::account::outbox";
// Used as a lower bound only: read_next refuses shorter recipients and lets longer ones through.
constexpr std::size_t address_size = 33;

void write(log::Level level, const std::string& text) { log::write(level, target, text); }

// The event kind a stored kind code is submitted with.
std::uint8_t event_kind_of(InboxEventKind kind) {
  // Both message kinds go out as Message. Invalid would too, but read_next removes such rows
  // before they get this far. There is no default case, so a compiler that checks switches can
  // point out a kind left out.
  switch (kind) {
    case InboxEventKind::Commit: return static_cast<std::uint8_t>(ws::PayloadType::Commit);
    case InboxEventKind::KeyPackage: return static_cast<std::uint8_t>(ws::PayloadType::KeyPackage);
    case InboxEventKind::Proposal: return static_cast<std::uint8_t>(ws::PayloadType::Proposal);
    case InboxEventKind::Welcome: return static_cast<std::uint8_t>(ws::PayloadType::Welcome);
    case InboxEventKind::EncryptedMessage:
    case InboxEventKind::DecryptedMessage:
    case InboxEventKind::Invalid: break;
  }
  return static_cast<std::uint8_t>(ws::PayloadType::Message);
}

// Connection negotiate and establish store the whole encoded payload; it goes out as it stands.
bool holds_whole_payload(InboxEventKind kind) {
  // Such a payload keeps the timestamp of its first encoding; the other kinds, proposals included,
  // are encoded at each attempt to send.
  return kind == InboxEventKind::Commit || kind == InboxEventKind::KeyPackage || kind == InboxEventKind::Welcome;
}

// Purges what expires without the relay and lists the inboxes of this account to close there.
Result<std::vector<keypair::SigningKeyPair>> query_expired(storage::Connection& connection, std::int64_t now) {
  using storage::ExpiringEntity;
  if (auto purged = storage::query::expired_entities_delete(connection, ExpiringEntity::KeyPackage, now); !purged) {
    return fail(purged.error());
  }
  if (auto purged = storage::query::expired_entities_delete(connection, ExpiringEntity::UserValue, now); !purged) {
    return fail(purged.error());
  }
  // The last argument is the cutoff for skipped runs. Since now is in seconds, kSkippedRunKept has
  // to count seconds too.
  if (auto forgotten = storage::query::inbox_skipped_expire(connection, now, now - inbox::kSkippedRunKept.count());
      !forgotten) {
    return fail(forgotten.error());
  }
  auto expired = storage::query::expired_inboxes(connection, now);
  if (!expired) return fail(expired.error());
  std::vector<keypair::SigningKeyPair> inboxes;
  for (const auto& [inbox, subscriber] : *expired) {
    // Only the inbox's own subscription closes it; other subscribers merely lose theirs.
    if (inbox != subscriber) continue;
    auto keypair = storage::query::keypair_signing_by_address(connection, inbox);
    if (!keypair) return fail(keypair.error());
    // Closing needs the inbox's key pair; an inbox without one is passed over and does not fail
    // the pass.
    if (*keypair) inboxes.push_back(std::move(**keypair));
  }
  return inboxes;
}

// Must run only after the inboxes have been closed: the subscriptions are how query_expired finds
// them and the key pairs are what closes them, so deleting either earlier would leave an inbox
// that no later pass could close.
Result<void> update_expired(storage::Connection& connection, std::int64_t now) {
  using storage::ExpiringEntity;
  if (auto purged = storage::query::expired_entities_delete(connection, ExpiringEntity::KeyPair, now); !purged) {
    return purged;
  }
  return storage::query::expired_entities_delete(connection, ExpiringEntity::Subscription, now);
}

// The next outbox row after the last one handled, with its sender's key pair; or, for a row
// that can never be sent, why (the row is then removed in the same transaction).
struct OutboxRead {
  // Empty once the walk has passed the last row. It stays filled for an unsendable row, whose
  // addresses are still needed for the log.
  std::optional<storage::QueuedOutboxEntry> entry;
  // Set whenever there is an entry without an unsendable reason; run_round relies on this and
  // dereferences it unchecked.
  std::optional<keypair::SigningKeyPair> sender;
  std::optional<SdkError> unsendable;
};

// One transaction covers the read and the removal, so the row removed is the row that was judged.
Result<OutboxRead> read_next(storage::Connection& connection, std::int64_t after_id) {
  return storage::Transaction::run(connection, [&](storage::Connection& held) -> Result<OutboxRead> {
    auto next = storage::query::outbox_next(held, after_id);
    if (!next) return fail(next.error());
    OutboxRead read;
    if (!*next) return read;
    read.entry = std::move(**next);
    const auto& entry = *read.entry;
    if (entry.kind == InboxEventKind::Invalid) {
      read.unsendable = SdkError(SdkErrorKind::MessageEncodingInvalid);
    } else if (entry.recipient.size() < address_size) {
      read.unsendable = SdkError(SdkErrorKind::KeyPairPublicKeyInvalidLength);
    } else {
      auto sender = storage::query::keypair_signing_by_address(held, entry.sender);
      // A failed lookup says nothing about the row, so it stays stored; only a key pair that is
      // really absent makes it unsendable.
      if (!sender) return fail(sender.error());
      if (*sender) {
        read.sender = std::move(**sender);
      } else {
        read.unsendable = SdkError(SdkErrorKind::KeyPairNotFound);
      }
    }
    if (read.unsendable) {
      // Left in place it would stop every row behind it on every connect, for ever.
      if (auto removed = storage::query::outbox_delete(held, entry.sender, entry.recipient, entry.sequence); !removed) {
        return fail(removed.error());
      }
    }
    return read;
  });
}

enum class RoundEnd {
  Complete,    // every step done: the application hears of the connection
  Stopped,     // a step failed
  Superseded,  // a newer connect asked for a pass, which sends everything again
};

// A round begun for request 4 is superseded as soon as the count reads 5. The lock is needed
// because another call may be raising the count.
bool superseded(StoredWorkState& state, std::uint64_t request) {
  std::lock_guard lock(state.mutex);
  return state.requests != request;
}

}  // namespace

// Returns false at the first failure and leaves the rest to a later pass. Both pointers are taken
// by value, so the store and the websocket live through the awaits.
boost::asio::awaitable<bool> purge_expired(std::shared_ptr<storage::Connection> store,
                                           std::shared_ptr<ws::Websocket> websocket) {
  write(log::Level::Debug, "cleanup: purging unused resources");
  // Both transactions use this one time. If it is 1000 and the closes last until 1005, an inbox
  // that expires at 1003 is not yet due in update_expired, and so keeps its key pair until a later
  // pass has closed it.
  const std::int64_t now = operation::network_now_seconds();

  auto inboxes = storage::Transaction::run(*store, [&](storage::Connection& held) { return query_expired(held, now); });
  if (!inboxes) {
    write(log::Level::Warn, "cleanup: failed to query expired resources " + inboxes.error().text());
    co_return false;
  }
  for (const auto& inbox : *inboxes) {
    write(log::Level::Info, "cleanup: closing expired inbox: " + encoding::hex_encode(inbox.public_key));
    auto closed = co_await websocket->close(inbox);
    if (!closed) {
      write(log::Level::Warn, "cleanup: failed to close expired inbox " + closed.error().text());
      // Leaves before update_expired, so the key pairs and subscriptions remain and the next pass
      // can list these inboxes again.
      co_return false;
    }
  }
  auto updated = storage::Transaction::run(*store, [&](storage::Connection& held) { return update_expired(held, now); });
  if (!updated) {
    write(log::Level::Warn, "cleanup: failed to update expired resources " + updated.error().text());
    co_return false;
  }
  co_return true;
}

namespace {

// The reference to the parts stays valid because process_queues holds them in its own frame while
// it awaits this round.
boost::asio::awaitable<RoundEnd> run_round(const AccountParts& parts, std::uint64_t request) {
  // These local pointers keep both objects alive for the whole round, even if shutdown empties the
  // slots meanwhile. A slot already empty ends the round quietly.
  auto store = parts.storage->load();
  auto websocket = parts.websocket->load();
  if (!store || !websocket) co_return RoundEnd::Stopped;
  // Made outside the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto purge = purge_expired(store, websocket);
  if (!co_await std::move(purge)) co_return RoundEnd::Stopped;

  write(log::Level::Debug, "socket: inbox process");
  inbox::drain(parts);

  write(log::Level::Debug, "socket: outbox process");
  // Rows leave the outbox when the relay answers them, so the walk moves on by id instead.
  std::int64_t after_id = 0;
  for (;;) {
    // Checked between rows only, so a send under way is finished first.
    if (superseded(*parts.stored_work, request)) co_return RoundEnd::Superseded;
    auto read = read_next(*store, after_id);
    if (!read) {
      log::write(log::Level::Warn, outbox_target, "outbox next message error: " + read.error().text());
      co_return RoundEnd::Complete;
    }
    if (!read->entry) co_return RoundEnd::Complete;
    auto& entry = *read->entry;
    // Moved on before the row is judged, so the skip below advances too. With rows 3, 7 and 9 the
    // walk asks after 0, 3, 7 and 9, and the last read finds nothing.
    after_id = entry.id;
    if (read->unsendable) {
      log::write(log::Level::Warn, outbox_target,
                 "outbox: removed message that cannot be sent from " + encoding::hex_encode(entry.sender) + " to " +
                     encoding::hex_encode(entry.recipient) + " sequence " + std::to_string(entry.sequence) + ": " +
                     read->unsendable->text());
      continue;
    }
    const auto sequence = static_cast<std::uint64_t>(entry.sequence);
    Bytes payload;
    if (holds_whole_payload(entry.kind)) {
      payload = std::move(entry.message);
    } else {
      auto encoded = ws::encode_payload(*read->sender, entry.recipient, sequence, entry.message);
      if (!encoded) {
        write(log::Level::Warn, "socket: failed to process outbox " + encoded.error().text());
        // The row stays in the outbox, and a later pass starts again from the lowest id.
        co_return RoundEnd::Stopped;
      }
      payload = std::move(*encoded);
    }
    auto sent = co_await websocket->send({}, std::move(*read->sender), std::move(entry.recipient), std::move(payload),
                                         sequence, std::move(entry.reference), event_kind_of(entry.kind));
    // Stops rather than going on to the next row, so that later rows do not overtake this one.
    if (!sent) {
      write(log::Level::Warn, "socket: failed to process outbox " + sent.error().text());
      co_return RoundEnd::Stopped;
    }
  }
}

// Lets the next pass run should a round end by an exception.
struct RunningGuard {
  StoredWorkState& state;
  // Set once the normal path has cleared the flags itself. Without it the destructor could clear
  // the running flag of a newer pass that began right after the lock was let go.
  bool released = false;
  ~RunningGuard() {
    if (released) return;
    std::lock_guard lock(state.mutex);
    state.running = false;
    state.again = false;
  }
};

}  // namespace

boost::asio::awaitable<void> process_queues(AccountParts parts) {
  auto state = parts.stored_work;
  std::uint64_t request = 0;
  {
    std::lock_guard lock(state->mutex);
    // Counting the request and testing for a running pass share one lock, so a caller either
    // becomes the pass or is noticed by it. If request 2 arrives during round 1, the round sees
    // the count move, ends as superseded and is repeated as request 2.
    request = ++state->requests;
    if (state->running) {
      state->again = true;
      co_return;
    }
    state->running = true;
  }
  // Declared after the state pointer and so destroyed before it, which keeps the guard's reference
  // valid.
  RunningGuard guard{*state};
  for (;;) {
    const RoundEnd end = co_await run_round(parts, request);
    // Called without the mutex held, so a callback that leads to another request does not deadlock
    // on it.
    if (end == RoundEnd::Complete && parts.callbacks->on_connect) parts.callbacks->on_connect();
    std::lock_guard lock(state->mutex);
    // Tested and acted on under the same lock: a request arriving between the test and the
    // clearing of the running flag would otherwise be lost.
    if (!state->again) {
      state->running = false;
      guard.released = true;
      co_return;
    }
    state->again = false;
    // Takes the latest count rather than the next number, so one further round answers all
    // requests made meanwhile: after 2, 3 and 4 it runs once, as 4.
    request = state->requests;
  }
}

}  // namespace vumo::core::account
