/*
 * Builds the SQL behind the sequence counters, both message queues, the subscriptions and the
 * groups, and turns result rows into structs. Writes go through `run_write`, which steps a
 * statement once; reads go through `run_read`, which hands the bound statement to a reader that
 * steps it. Rows refer to addresses by id, so callers pass raw bytes and each statement resolves
 * them with a subselect. Only `group_create` and `member_create` intern an address themselves.
 * Elsewhere an address not yet interned resolves to NULL, so updates, deletes and look-ups by it
 * match no row.
 */
#include "storage/messaging_queries.hpp"

#include "storage/identity_queries.hpp"
#include "storage/query_support.hpp"
#include "storage/statement.hpp"
#include "token/token.hpp"

namespace vumo::core::storage {

namespace {

using detail::run_read;
using detail::run_write;

// Widened once to the 64-bit type that `bind_one` takes for integers, so that `subscription_list`
// can bind it like an ordinary argument.
const std::int64_t subscription_token_kind = static_cast<std::int64_t>(token::TokenKind::Subscription);

}  // namespace

// Goes through the unsigned 8-bit type, so Invalid is written as 255 and no kind becomes a
// negative code.
std::int64_t inbox_event_code(InboxEventKind kind) noexcept { return static_cast<std::uint8_t>(kind); }

InboxEventKind inbox_event_kind_from_code(std::int64_t code) noexcept {
  // A wider code is cut, not refused: 259 (0x103) leaves 3 and reads as DecryptedMessage, while -1
  // leaves 255 and reads as Invalid.
  const auto low = static_cast<std::uint8_t>(static_cast<std::uint64_t>(code) & 0xFF);
  // The bound is the code of Welcome, the highest real kind. A kind added after it would be
  // written by `inbox_event_code` but read back as Invalid until this bound is raised as well.
  return low <= 5 ? static_cast<InboxEventKind>(low) : InboxEventKind::Invalid;
}

std::string_view inbox_event_kind_name(InboxEventKind kind) noexcept {
  // There is no default label, so a compiler that checks enum switches can point out a kind left
  // unnamed. A value outside the enumerators matches no case and ends at the final return.
  switch (kind) {
    case InboxEventKind::Commit: return "Commit";
    case InboxEventKind::KeyPackage: return "KeyPackage";
    case InboxEventKind::EncryptedMessage: return "EncryptedMessage";
    case InboxEventKind::DecryptedMessage: return "DecryptedMessage";
    case InboxEventKind::Proposal: return "Proposal";
    case InboxEventKind::Welcome: return "Welcome";
    case InboxEventKind::Invalid: break;
  }
  return "Invalid";
}

namespace query {

// Both starting counters come from the caller. The insert does not touch a row the pair may
// already have, so changing a counter later is the work of the update queries.
Result<void> metrics_create(Connection& connection, ByteView from_address, ByteView to_address,
                            std::int64_t sequence_tx, std::int64_t sequence_rx) {
  return run_write(connection,
                   "INSERT INTO metrics (from_address, to_address, sequence_tx, sequence_rx) VALUES ("
                   VUMO_STORAGE_ADDRESS_ID("?1") ", " VUMO_STORAGE_ADDRESS_ID("?2") ", ?3, ?4);",
                   from_address, to_address, sequence_tx, sequence_rx);
}

// Overwrites the counter with the given value instead of adding to it, and leaves `sequence_rx`
// alone. Arguments bind by position, so the new value comes first as ?1 and the addresses follow
// as ?2 and ?3.
Result<void> metrics_sequence_tx_update(Connection& connection, std::int64_t sequence_tx,
                                        ByteView from_address, ByteView to_address) {
  return run_write(connection,
                   "UPDATE metrics SET sequence_tx = ?1 WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?2")
                   " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?3") ";",
                   sequence_tx, from_address, to_address);
}

Result<std::optional<SequenceMetrics>> metrics_sequences(Connection& connection, ByteView from_address,
                                                         ByteView to_address) {
  return run_read(
      connection,
      "SELECT sequence_tx, sequence_rx FROM metrics WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?1")
      " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?2") " LIMIT 1;",
      [](Statement& statement) -> Result<std::optional<SequenceMetrics>> {
        auto row = statement::step_row(statement);
        if (!row) return fail(row.error());
        if (!*row) return std::nullopt;
        // There are two layers to unwrap: the Result tells whether the read worked, the optional
        // inside it whether the column held a value.
        auto sequence_tx = statement::column_integer_optional(statement, 0);
        if (!sequence_tx) return fail(sequence_tx.error());
        auto sequence_rx = statement::column_integer_optional(statement, 1);
        if (!sequence_rx) return fail(sequence_rx.error());
        // A row with either counter NULL is reported just like a missing row, so the caller gets
        // both counters or nothing and cannot tell the two cases apart.
        if (!*sequence_tx || !*sequence_rx) return std::nullopt;
        return SequenceMetrics{**sequence_tx, **sequence_rx};
      },
      from_address, to_address);
}

// Looks at one column, so it can answer where `metrics_sequences` does not: a row with
// `sequence_rx` 7 and a NULL `sequence_tx` gives 7 here and nothing there.
Result<std::optional<std::int64_t>> metrics_sequence_rx(Connection& connection, ByteView from_address,
                                                        ByteView to_address) {
  return run_read(connection,
                  "SELECT sequence_rx FROM metrics WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?1")
                  " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?2") " LIMIT 1;",
                  detail::read_optional_integer, from_address, to_address);
}

// The insert has no conflict clause, which is why a repeated entry surfaces as an error instead of
// vanishing. A caller that expects repeats has to look first or handle that error.
Result<void> inbox_create(Connection& connection, InboxEventKind kind, ByteView from_address,
                          ByteView to_address, ByteView message, std::int64_t timestamp,
                          std::int64_t sequence) {
  return run_write(connection,
                   "INSERT INTO inbox (event, from_address, to_address, message, timestamp, sequence) VALUES (?1, "
                   VUMO_STORAGE_ADDRESS_ID("?2") ", " VUMO_STORAGE_ADDRESS_ID("?3") ", ?4, ?5, ?6);",
                   inbox_event_code(kind), from_address, to_address, message, timestamp, sequence);
}

// Changes the row in place, so its timestamp and sequence stay as they were. The message comes
// before the addresses here, the reverse of `inbox_create`; all three are ByteView, so a call with
// them swapped still compiles.
Result<void> inbox_update(Connection& connection, InboxEventKind kind, ByteView message,
                          ByteView from_address, ByteView to_address, std::int64_t sequence) {
  return run_write(connection,
                   "UPDATE inbox SET event = ?1, message = ?2 WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?3")
                   " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?4") " AND sequence = ?5;",
                   inbox_event_code(kind), message, from_address, to_address, sequence);
}

Result<void> outbox_create(Connection& connection, std::int64_t kind, std::optional<ByteView> reference,
                           ByteView from_address, ByteView to_address, ByteView message,
                           std::int64_t timestamp, std::int64_t sequence) {
  // Presence decides, not length: a reference that is present but empty still takes this branch.
  if (reference) {
    return run_write(connection,
                     "INSERT INTO outbox (event, reference, from_address, to_address, message, timestamp, sequence) "
                     "VALUES (?1, ?2, " VUMO_STORAGE_ADDRESS_ID("?3") ", " VUMO_STORAGE_ADDRESS_ID("?4")
                     ", ?5, ?6, ?7);",
                     kind, *reference, from_address, to_address, message, timestamp, sequence);
  }
  // The column is left out of this statement instead of being bound as NULL, so the later
  // parameters move down by one: the sender is ?3 above and ?2 here.
  return run_write(connection,
                   "INSERT INTO outbox (event, from_address, to_address, message, timestamp, sequence) VALUES (?1, "
                   VUMO_STORAGE_ADDRESS_ID("?2") ", " VUMO_STORAGE_ADDRESS_ID("?3") ", ?4, ?5, ?6);",
                   kind, from_address, to_address, message, timestamp, sequence);
}

// The subselects do the same as `VUMO_STORAGE_ADDRESS_ID`, written out. An address that was never
// interned makes its comparison NULL, so nothing is deleted. The number of removed rows is not
// reported, so success does not tell whether there was one.
Result<void> outbox_delete(Connection& connection, ByteView from_address, ByteView to_address, std::int64_t sequence) {
  return run_write(connection,
                   "DELETE FROM outbox WHERE from_address = (\n"
                   "SELECT id FROM addresses WHERE address=?1 LIMIT 1\n"
                   ") AND to_address = (\n"
                   "SELECT id FROM addresses WHERE address=?2 LIMIT 1\n"
                   ") AND sequence = ?3;",
                   from_address, to_address, sequence);
}

// Works in one direction only: rows queued from `to_address` back to `from_address` stay.
Result<void> outbox_delete_between(Connection& connection, ByteView from_address, ByteView to_address) {
  return run_write(connection,
                   "DELETE FROM outbox WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?1")
                   " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?2") ";",
                   from_address, to_address);
}

Result<void> subscription_delete(Connection& connection, ByteView inbox_address) {
  return run_write(connection,
                   "DELETE FROM subscriptions\n"
                   "WHERE to_address = (\n"
                   "SELECT id FROM addresses WHERE address=?1 LIMIT 1\n"
                   ");",
                   inbox_address);
}

// The inbox goes into `to_address` and the subscribing key into `as_address`. `subscription_list`
// joins `keypairs` on the latter, so a subscription whose key has no stored key pair is kept here
// but not listed there.
Result<void> subscription_create(Connection& connection, ByteView inbox_address, ByteView key_address,
                                 std::int64_t offset) {
  return run_write(connection,
                   "INSERT INTO subscriptions (to_address, as_address, offset) VALUES ("
                   VUMO_STORAGE_ADDRESS_ID("?1") ", " VUMO_STORAGE_ADDRESS_ID("?2") ", ?3);",
                   inbox_address, key_address, offset);
}

// The token kind is tested in the ON clause of the LEFT JOIN, not in a WHERE. In a WHERE, the NULL
// kind of a subscription without a token would fail the test and drop the whole row. With two
// matching tokens, one subscription at offset 40 comes back as two entries, both at offset 40.
Result<std::vector<StoredSubscription>> subscription_list(Connection& connection) {
  return run_read(
      connection,
      "SELECT inbox.address, keypairs.keypair, subscriptions.offset, tokens.token FROM subscriptions "
      "INNER JOIN addresses AS inbox ON inbox.id = subscriptions.to_address "
      "INNER JOIN keypairs ON keypairs.address = subscriptions.as_address "
      "LEFT JOIN tokens ON tokens.for_address = subscriptions.to_address "
      "AND tokens.to_address = subscriptions.as_address AND tokens.kind = ?1;",
      [](Statement& statement) -> Result<std::vector<StoredSubscription>> {
        std::vector<StoredSubscription> subscriptions;
        for (;;) {
          auto row = statement::step_row(statement);
          // A failing step or column read discards what was collected so far, so the caller never
          // takes a partial list for a full one.
          if (!row) return fail(row.error());
          if (!*row) return subscriptions;
          auto inbox = statement::column_blob_optional(statement, 0);
          if (!inbox) return fail(inbox.error());
          auto keypair = statement::column_blob_optional(statement, 1);
          if (!keypair) return fail(keypair.error());
          auto offset = statement::column_integer_optional(statement, 2);
          if (!offset) return fail(offset.error());
          // NULL is an ordinary value here, left by the LEFT JOIN when no token matches, so the
          // check below leaves this column out.
          auto token = statement::column_blob_optional(statement, 3);
          if (!token) return fail(token.error());
          // The joined columns are NOT NULL, so a NULL here is a row that cannot be used.
          if (!*inbox || !*keypair || !*offset) continue;
          // The first three values are unwrapped twice, down to the value itself; the token only
          // once, so that its optional carries over into the struct.
          subscriptions.push_back(StoredSubscription{std::move(**inbox), std::move(**keypair), **offset,
                                                     std::move(*token)});
        }
      },
      subscription_token_kind);
}

// The member needs no stored key pair to be found. If it belongs to several connection groups,
// LIMIT 1 without an ORDER BY leaves open which one is returned.
Result<std::optional<Bytes>> group_by_member_and_purpose(Connection& connection, ByteView member_address) {
  return run_read(connection,
                  "SELECT group_address.address FROM groups "
                  "INNER JOIN members ON members.group_id = groups.id "
                  "INNER JOIN addresses AS group_address ON group_address.id = groups.address "
                  "WHERE members.member_address = " VUMO_STORAGE_ADDRESS_ID("?1") " AND groups.purpose = ?2 LIMIT 1;",
                  detail::read_optional_blob, member_address, connection_group_purpose);
}

Result<void> group_create(Connection& connection, ByteView group_address) {
  // Interning has to come first: the insert looks up the id of the address, which would be NULL
  // for bytes not yet in `addresses`.
  if (auto interned = address_create(connection, group_address); !interned) return interned;
  return run_write(connection,
                   "INSERT INTO groups (address, purpose) VALUES (" VUMO_STORAGE_ADDRESS_ID("?1") ", ?2);",
                   group_address, connection_group_purpose);
}

// Only the member is interned here. The group must already have been stored through
// `group_create`, or the look-up of its id yields NULL.
Result<void> member_create(Connection& connection, ByteView group_address, ByteView member_address) {
  // This and the insert are two separate statements, so if the insert fails, it takes a rollback
  // of the caller's transaction to undo a newly interned address.
  if (auto interned = address_create(connection, member_address); !interned) return interned;
  return run_write(connection,
                   "INSERT INTO members (group_id, member_address) VALUES ("
                   "(SELECT groups.id FROM groups JOIN addresses a1 ON a1.id = groups.address "
                   "WHERE a1.address=?1 LIMIT 1), "
                   "(SELECT id FROM addresses WHERE address=?2));",
                   group_address, member_address);
}

// The join on `keypairs` selects no column from it and serves as the filter. In a group of A,
// whose key pair is stored, and B, whose key pair is not, only A's row survives the join.
Result<std::optional<Bytes>> group_member_by_group_and_purpose(Connection& connection, ByteView group_address) {
  return run_read(connection,
                  "SELECT member_address.address FROM members "
                  "INNER JOIN groups ON groups.id = members.group_id "
                  "INNER JOIN keypairs ON keypairs.address = members.member_address "
                  "INNER JOIN addresses AS member_address ON member_address.id = members.member_address "
                  "WHERE groups.address = " VUMO_STORAGE_ADDRESS_ID("?1") " AND groups.purpose = ?2 LIMIT 1;",
                  detail::read_optional_blob, group_address, connection_group_purpose);
}

// Keep these joins in step with the query above, which differs only by its purpose test. Where
// several members have a stored key pair, which one comes back is not defined.
Result<std::optional<Bytes>> group_member_by_group(Connection& connection, ByteView group_address) {
  return run_read(connection,
                  "SELECT member_address.address FROM members "
                  "INNER JOIN groups ON groups.id = members.group_id "
                  "INNER JOIN keypairs ON keypairs.address = members.member_address "
                  "INNER JOIN addresses AS member_address ON member_address.id = members.member_address "
                  "WHERE groups.address = " VUMO_STORAGE_ADDRESS_ID("?1") " LIMIT 1;",
                  detail::read_optional_blob, group_address);
}

}  // namespace query

}  // namespace vumo::core::storage
