#pragma once

// Queries of the account's upkeep after every connect: rows whose time to live has run out,
// and the outbox walked in the order its rows were written. None begins a transaction.

#include <cstdint>
#include <optional>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"
#include "storage/messaging_queries.hpp"

namespace vumo::core::storage {

// The `ttls.entity_type` of each table whose rows can expire.
enum class ExpiringEntity : std::int64_t {
  KeyPair = 1,
  KeyPackage = 2,
  Subscription = 5,
  UserValue = 6,
};

// An expired subscription: the inbox and the address subscribed to it.
struct ExpiredInbox {
  Bytes inbox_address;
  Bytes subscribing_address;
  friend bool operator==(const ExpiredInbox&, const ExpiredInbox&) = default;
};

// An outbox row with its id, which orders the rows as they were written. `kind` is the
// stored event code read through its low 8 bits (Invalid for 6 and above).
struct QueuedOutboxEntry {
  std::int64_t id = 0;
  InboxEventKind kind = InboxEventKind::Invalid;
  std::optional<Bytes> reference;
  Bytes sender;
  Bytes recipient;
  Bytes message;
  std::int64_t timestamp = 0;
  std::int64_t sequence = 0;
};

namespace query {

// Every expired (`expires` <= now) subscription, in the order the store returns them.
Result<std::vector<ExpiredInbox>> expired_inboxes(Connection& connection, std::int64_t now);

// Deletes the rows of `entity` whose time to live has expired at `now`, then their `ttls` rows.
Result<void> expired_entities_delete(Connection& connection, ExpiringEntity entity, std::int64_t now);

// The first outbox row whose id is above `after_id`; none when there is no such row. A NULL in
// any column but the reference, or a column of another type, is StorageColumnTypeMismatch.
Result<std::optional<QueuedOutboxEntry>> outbox_next(Connection& connection, std::int64_t after_id);

}  // namespace query

}  // namespace vumo::core::storage
