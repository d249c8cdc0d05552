#pragma once

// Queries on the messaging state: per-pair sequence counters, the inbound and outbound
// queues, relay subscriptions and connection groups. None begins a transaction: the caller
// runs them inside its own, and every address they name must already be interned.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::storage {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Kind of an inbox entry; the enumerator values are the codes stored in `inbox.event`.
enum class InboxEventKind : std::uint8_t {
  Commit = 0,
  KeyPackage = 1,
  EncryptedMessage = 2,
  DecryptedMessage = 3,
  Proposal = 4,
  Welcome = 5,
  Invalid = 255,
};

std::int64_t inbox_event_code(InboxEventKind kind) noexcept;
// Only the low 8 bits count; anything but 0 to 5 reads as Invalid.
InboxEventKind inbox_event_kind_from_code(std::int64_t code) noexcept;
// The Debug form: the variant's name.
std::string_view inbox_event_kind_name(InboxEventKind kind) noexcept;

// One `inbox` row.
struct InboxMessage {
  InboxEventKind kind = InboxEventKind::Invalid;
  Bytes sender;
  Bytes recipient;
  Bytes message;
  std::int64_t timestamp = 0;
  std::int64_t sequence = 0;
};

// One `outbox` row.
struct OutboxEntry {
  std::int64_t kind = 0;
  std::optional<Bytes> reference;
  Bytes sender;
  Bytes recipient;
  Bytes message;
  std::int64_t timestamp = 0;
  std::int64_t sequence = 0;
};

// The counters of one (from, to) address pair.
struct SequenceMetrics {
  std::int64_t sequence_tx = 0;
  std::int64_t sequence_rx = 0;
  friend bool operator==(const SequenceMetrics&, const SequenceMetrics&) = default;
};

// One row of the subscription loader.
struct StoredSubscription {
  Bytes inbox_address;
  Bytes keypair;  // the subscribing key pair in its stored form, not decoded
  std::int64_t offset = 0;
  std::optional<Bytes> token;  // a subscription token for that key, when one is stored
};

// The group purpose of a group made for a connection; the only purpose written or queried.
inline constexpr std::int64_t connection_group_purpose = 1;

namespace query {

Result<void> metrics_create(Connection& connection, ByteView from_address, ByteView to_address,
                            std::int64_t sequence_tx, std::int64_t sequence_rx);
// No row for the pair is no error.
Result<void> metrics_sequence_tx_update(Connection& connection, std::int64_t sequence_tx,
                                        ByteView from_address, ByteView to_address);
Result<std::optional<SequenceMetrics>> metrics_sequences(Connection& connection, ByteView from_address,
                                                         ByteView to_address);
Result<std::optional<std::int64_t>> metrics_sequence_rx(Connection& connection, ByteView from_address,
                                                        ByteView to_address);

// A second entry with the same (to, from, sequence) fails with `StorageConstraint`.
Result<void> inbox_create(Connection& connection, InboxEventKind kind, ByteView from_address,
                          ByteView to_address, ByteView message, std::int64_t timestamp,
                          std::int64_t sequence);
// Replaces the kind and the message of the entry; no such entry is no error.
Result<void> inbox_update(Connection& connection, InboxEventKind kind, ByteView message,
                          ByteView from_address, ByteView to_address, std::int64_t sequence);

// `kind` is stored unchanged; an absent reference leaves the column NULL.
Result<void> outbox_create(Connection& connection, std::int64_t kind, std::optional<ByteView> reference,
                           ByteView from_address, ByteView to_address, ByteView message,
                           std::int64_t timestamp, std::int64_t sequence);

// The row of (from, to, sequence), once the relay has answered its event; no matching row
// is success.
Result<void> outbox_delete(Connection& connection, ByteView from_address, ByteView to_address, std::int64_t sequence);
// Every row from `from_address` to `to_address`, once the recipient is known to refuse them all.
Result<void> outbox_delete_between(Connection& connection, ByteView from_address, ByteView to_address);

Result<void> subscription_create(Connection& connection, ByteView inbox_address, ByteView key_address,
                                 std::int64_t offset);
// Every subscription of the inbox, whichever key subscribes to it.
Result<void> subscription_delete(Connection& connection, ByteView inbox_address);
// Every subscription with its key pair; a subscription with several subscription tokens for
// its key comes back once per token, one with none once without a token. No ordering.
Result<std::vector<StoredSubscription>> subscription_list(Connection& connection);

// A connection group at `group_address`, which it interns. A second group at the same address
// fails with `StorageConstraint`.
Result<void> group_create(Connection& connection, ByteView group_address);
// Adds `member_address` (interned here) to the group stored at `group_address`. A repeated
// pair fails with `StorageConstraint`.
Result<void> member_create(Connection& connection, ByteView group_address, ByteView member_address);

// The connection group that has `member_address` as a member.
Result<std::optional<Bytes>> group_by_member_and_purpose(Connection& connection, ByteView member_address);
// The account's own member of a connection group: the member whose key pair is stored.
Result<std::optional<Bytes>> group_member_by_group_and_purpose(Connection& connection, ByteView group_address);
// As above, for a group of any purpose.
Result<std::optional<Bytes>> group_member_by_group(Connection& connection, ByteView group_address);

}  // namespace query

}  // namespace vumo::core::storage
