/*
 * Picks the inbox messages that are due for delivery, finds gaps in their numbering and keeps
 * track of the sequence numbers that were skipped, all per pair of sender and recipient. Messages
 * and skipped runs share the inbox table: a run from 5 to 9 is a row with sequence -5 and
 * timestamp 9, whose message holds the time of the skip. metrics.sequence_rx is the mark that due
 * rows and gaps are measured against. A run has to stay stored until a late message inside it has
 * been read, because the run is what makes that message due.
 */
#include "storage/inbox_queries.hpp"

#include <cstdint>

#include "storage/query_support.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage::query {

namespace {

using detail::run_read;
using detail::run_write;

// Steps once and decodes one message; no row gives an empty optional, not an error. The column
// numbers follow the SELECT lists of inbox_next and inbox_next_of_pair, so a change to the order
// in either query must be made here and in the other one too.
Result<std::optional<InboxMessage>> read_inbox_row(Statement& statement) {
  auto row = statement::step_row(statement);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<InboxMessage>();
  auto event = statement::column_integer_optional(statement, 0);
  if (!event) return fail(event.error());
  auto sender = statement::column_blob_optional(statement, 1);
  if (!sender) return fail(sender.error());
  auto recipient = statement::column_blob_optional(statement, 2);
  if (!recipient) return fail(recipient.error());
  auto message = statement::column_blob_optional(statement, 3);
  if (!message) return fail(message.error());
  auto timestamp = statement::column_integer_optional(statement, 4);
  if (!timestamp) return fail(timestamp.error());
  auto sequence = statement::column_integer_optional(statement, 5);
  if (!sequence) return fail(sequence.error());
  // All six columns are required. A NULL in one of them is reported as a type mismatch, which
  // keeps it distinct from the empty optional that means nothing is due.
  if (!*event || !*sender || !*recipient || !*message || !*timestamp || !*sequence) {
    return fail(SdkErrorKind::StorageColumnTypeMismatch);
  }
  InboxMessage found;
  found.kind = inbox_event_kind_from_code(**event);
  found.sender = std::move(**sender);
  found.recipient = std::move(**recipient);
  found.message = std::move(**message);
  found.timestamp = **timestamp;
  found.sequence = **sequence;
  return std::optional<InboxMessage>(std::move(found));
}

// A skipped run's time as its row's message: 8 bytes, big-endian, so that the store's byte
// order of two such messages is the order of their times. Empty when not known.
Bytes skip_time_bytes(std::int64_t at) {
  // Zero and below count as not known. A negative time would have its top bit set and so sort
  // after every positive one, breaking the byte order. As an example of the layout, 258 becomes
  // six zero bytes, then 1, then 2.
  if (at <= 0) return {};
  Bytes bytes(8);
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(at & 0xFF);
    at >>= 8;
  }
  return bytes;
}

// The reverse of skip_time_bytes. A length other than 8, or a value above INT64_MAX, reads as 0,
// and skip_time_bytes turns 0 back into an empty message, so an unknown time stays unknown when a
// run is read and stored again.
std::int64_t skip_time_of(const Bytes& bytes) {
  if (bytes.size() != 8) return 0;
  std::uint64_t at = 0;
  for (const std::uint8_t byte : bytes) at = (at << 8) | byte;
  return at > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(at);
}

}  // namespace

// Stores one run, then trims the pair's runs to kSkippedRunsPerPair. The run's first number must
// be above zero, since runs are recognised by their negative sequence, and the run must not
// overlap a stored one, since inbox_skipped_holding looks at a single row.
Result<void> inbox_skipped_create(Connection& connection, ByteView from_address, ByteView to_address,
                                  const InboxSkipped& skipped) {
  const Bytes skipped_at = skip_time_bytes(skipped.skipped_at);
  if (auto created = inbox_create(connection, InboxEventKind::Invalid, from_address, to_address, skipped_at,
                                  skipped.last, -skipped.first);
      !created) {
    return created;
  }
  // Ascending order of the negated numbers puts the runs that start highest first, and those are
  // kept. With a limit of 2 and runs starting at 5, 12 and 20, the rows sort as -20, -12, -5 and
  // the run at 5 is deleted. A late message from a dropped run is then no longer due.
  return run_write(connection,
                   "DELETE FROM inbox WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?1")
                   " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?2") " AND sequence < 0 AND sequence NOT IN ("
                   "SELECT sequence FROM inbox WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?1")
                   " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?2") " AND sequence < 0 "
                   "ORDER BY sequence ASC LIMIT ?3);",
                   from_address, to_address, kSkippedRunsPerPair);
}

// Gives runs without a known skip time the time `now`, then deletes those skipped at or before
// `skipped_before`. A run of unknown age thus starts ageing at the first call that sees it.
Result<void> inbox_skipped_expire(Connection& connection, std::int64_t now, std::int64_t skipped_before) {
  // This has to come before the delete: an empty message sorts below every 8-byte one, so an
  // unstamped run would count as older than any limit and be removed at once.
  if (auto stamped = run_write(connection, "UPDATE inbox SET message = ?1 WHERE sequence < 0 AND length(message) = 0;",
                               skip_time_bytes(now));
      !stamped) {
    return stamped;
  }
  // Without a positive limit nothing expires, but the stamping above has still been done.
  if (skipped_before <= 0) return {};
  return run_write(connection, "DELETE FROM inbox WHERE sequence < 0 AND message <= ?1;",
                   skip_time_bytes(skipped_before));
}

// With runs starting at 5, 12 and 20 and `sequence` 14, the rows at or above -14 are -12 and -5,
// and the ascending order takes -12, the run starting at 12. A `sequence` of zero or less matches
// no row, because runs are stored below zero.
Result<std::optional<InboxSkipped>> inbox_skipped_holding(Connection& connection, ByteView from_address,
                                                          ByteView to_address, std::int64_t sequence) {
  // Runs never overlap: only the one that starts closest at or below `sequence` can hold it,
  // and the pair's index finds that one without walking the others.
  return run_read(
      connection,
      "SELECT -sequence, timestamp, message FROM inbox WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?1")
      " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?2") " AND sequence < 0 AND sequence >= -?3 "
      "ORDER BY sequence ASC LIMIT 1;",
      [sequence](Statement& statement) -> Result<std::optional<InboxSkipped>> {
        auto row = statement::step_row(statement);
        if (!row) return fail(row.error());
        if (!*row) return std::optional<InboxSkipped>();
        auto first = statement::column_integer_optional(statement, 0);
        if (!first) return fail(first.error());
        auto last = statement::column_integer_optional(statement, 1);
        if (!last) return fail(last.error());
        auto skipped_at = statement::column_blob_optional(statement, 2);
        if (!skipped_at) return fail(skipped_at.error());
        if (!*first || !*last || !*skipped_at) return fail(SdkErrorKind::StorageColumnTypeMismatch);
        // The query checks only where the run starts. If the run at 12 ends at 13, then 14 lies
        // after it and no run holds it.
        if (**last < sequence) return std::optional<InboxSkipped>();
        return std::optional<InboxSkipped>(InboxSkipped{**first, **last, skip_time_of(**skipped_at)});
      },
      from_address, to_address, sequence);
}

// Takes one number out of the run that holds it, and does nothing if no run does. Removing 7 from
// 5 to 9 deletes that row and stores 5 to 6 and 8 to 9, both with the old skip time so that
// splitting does not delay expiry. Removing an end number leaves one part, and a run of one number
// leaves none.
Result<void> inbox_skipped_remove(Connection& connection, ByteView from_address, ByteView to_address,
                                  std::int64_t sequence) {
  auto holding = inbox_skipped_holding(connection, from_address, to_address, sequence);
  if (!holding) return fail(holding.error());
  if (!*holding) return {};
  const InboxSkipped run = **holding;
  // Deleted before the left part is written, because that part has the same first number and so
  // the same negative sequence; a later delete would take it away as well.
  if (auto deleted = inbox_delete(connection, from_address, to_address, -run.first); !deleted) return deleted;
  if (run.first < sequence) {
    if (auto kept = inbox_skipped_create(connection, from_address, to_address, {run.first, sequence - 1, run.skipped_at});
        !kept) {
      return kept;
    }
  }
  // A split in the middle adds one run to the pair, so this create may trim the pair's lowest run
  // when the limit is already reached.
  if (sequence < run.last) {
    return inbox_skipped_create(connection, from_address, to_address, {sequence + 1, run.last, run.skipped_at});
  }
  return {};
}

// Counts the rows stored under exactly this sequence. A positive number asks for a message and
// does not see a skipped run that covers it; inbox_skipped_holding answers that.
Result<std::int64_t> inbox_count(Connection& connection, ByteView from_address, ByteView to_address,
                                 std::int64_t sequence) {
  auto count = run_read(connection,
                        "SELECT COUNT(*) FROM inbox WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?1")
                        " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?2") " AND sequence = ?3;",
                        detail::read_optional_integer, from_address, to_address, sequence);
  if (!count) return fail(count.error());
  return count->value_or(0);
}

// A row that is due for delivery: its pair's next sequence number, or a late one that arrived
// after the gap it fills was skipped (the skipped runs are the rows of negative sequence).
#define VUMO_INBOX_DUE                                                                                \
  "(inbox.sequence = metrics.sequence_rx + 1 "                                                        \
  "OR (inbox.sequence > 0 AND inbox.sequence <= metrics.sequence_rx AND EXISTS ("                     \
  "SELECT 1 FROM inbox AS skipped WHERE skipped.from_address = inbox.from_address "                   \
  "AND skipped.to_address = inbox.to_address AND skipped.sequence < 0 "                               \
  "AND -skipped.sequence <= inbox.sequence AND skipped.timestamp >= inbox.sequence)))"

// Returns the due row with the lowest id across all pairs. With sequence_rx at 6, row 7 is due and
// row 8 waits; row 4 is due only while a run such as 3 to 5 is stored. The read changes nothing,
// so the caller must delete the row or it can come back. A pair without a metrics row is left out
// by the join.
Result<std::optional<InboxMessage>> inbox_next(Connection& connection) {
  return run_read(connection,
                  "SELECT inbox.event, sender.address, recipient.address, inbox.message, inbox.timestamp, "
                  "inbox.sequence FROM inbox "
                  "INNER JOIN metrics ON metrics.from_address = inbox.from_address "
                  "AND metrics.to_address = inbox.to_address "
                  "INNER JOIN addresses AS sender ON sender.id = inbox.from_address "
                  "INNER JOIN addresses AS recipient ON recipient.id = inbox.to_address "
                  "WHERE " VUMO_INBOX_DUE " ORDER BY inbox.id LIMIT 1;",
                  read_inbox_row);
}

// Applies the same due test and id order as inbox_next, limited to one pair, so a caller can go on
// with one pair while another is held up.
Result<std::optional<InboxMessage>> inbox_next_of_pair(Connection& connection, ByteView from_address,
                                                      ByteView to_address) {
  return run_read(connection,
                  "SELECT inbox.event, sender.address, recipient.address, inbox.message, inbox.timestamp, "
                  "inbox.sequence FROM inbox "
                  "INNER JOIN metrics ON metrics.from_address = inbox.from_address "
                  "AND metrics.to_address = inbox.to_address "
                  "INNER JOIN addresses AS sender ON sender.id = inbox.from_address "
                  "INNER JOIN addresses AS recipient ON recipient.id = inbox.to_address "
                  "WHERE inbox.from_address = " VUMO_STORAGE_ADDRESS_ID("?1")
                  " AND inbox.to_address = " VUMO_STORAGE_ADDRESS_ID("?2")
                  " AND " VUMO_INBOX_DUE " ORDER BY inbox.id LIMIT 1;",
                  read_inbox_row, from_address, to_address);
}

// Lists each pair with at least one due row once, ordered by its lowest due row id, so the first
// pair is the one inbox_next would serve.
Result<std::vector<std::pair<Bytes, Bytes>>> inbox_ready_pairs(Connection& connection) {
  return run_read(
      connection,
      "SELECT sender.address, recipient.address FROM inbox "
      "INNER JOIN metrics ON metrics.from_address = inbox.from_address AND metrics.to_address = inbox.to_address "
      "INNER JOIN addresses AS sender ON sender.id = inbox.from_address "
      "INNER JOIN addresses AS recipient ON recipient.id = inbox.to_address "
      "WHERE " VUMO_INBOX_DUE " GROUP BY inbox.from_address, inbox.to_address ORDER BY MIN(inbox.id);",
      [](Statement& statement) -> Result<std::vector<std::pair<Bytes, Bytes>>> {
        std::vector<std::pair<Bytes, Bytes>> pairs;
        for (;;) {
          auto row = statement::step_row(statement);
          if (!row) return fail(row.error());
          if (!*row) return pairs;
          auto sender = statement::column_blob_optional(statement, 0);
          if (!sender) return fail(sender.error());
          auto recipient = statement::column_blob_optional(statement, 1);
          if (!recipient) return fail(recipient.error());
          if (!*sender || !*recipient) return fail(SdkErrorKind::StorageColumnTypeMismatch);
          pairs.emplace_back(std::move(**sender), std::move(**recipient));
        }
      });
}

// Removes by exact sequence, so it serves both kinds of row: a positive number deletes a message,
// and the negated first number deletes a skipped run.
Result<void> inbox_delete(Connection& connection, ByteView from_address, ByteView to_address, std::int64_t sequence) {
  return run_write(connection,
                   "DELETE FROM inbox WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?1")
                   " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?2") " AND sequence = ?3;",
                   from_address, to_address, sequence);
}

// Sets the mark outright without comparing it to the old value. Raising it from 6 to 7 makes row 8
// due, while a row 7 still stored stops being due unless a skipped run covers it. A pair without a
// metrics row has nothing to update.
Result<void> metrics_sequence_rx_update(Connection& connection, std::int64_t sequence_rx, ByteView from_address,
                                        ByteView to_address) {
  return run_write(connection,
                   "UPDATE metrics SET sequence_rx = ?1 WHERE from_address = " VUMO_STORAGE_ADDRESS_ID("?2")
                   " AND to_address = " VUMO_STORAGE_ADDRESS_ID("?3") ";",
                   sequence_rx, from_address, to_address);
}

// Reports a pair only when the number right after sequence_rx is not stored but a higher one is.
// With the mark at 6 and rows 9 and 11, the result carries 6 and 9, meaning 7 and 8 are absent. If
// row 7 is stored the pair is not listed, even with 8 absent, until the mark moves on. A pair with
// nothing above its mark is not listed either.
Result<std::vector<InboxGap>> inbox_gaps(Connection& connection) {
  return run_read(
      connection,
      "SELECT sender.address, recipient.address, metrics.sequence_rx, MIN(inbox.sequence) FROM inbox "
      "INNER JOIN metrics ON metrics.from_address = inbox.from_address AND metrics.to_address = inbox.to_address "
      "INNER JOIN addresses AS sender ON sender.id = inbox.from_address "
      "INNER JOIN addresses AS recipient ON recipient.id = inbox.to_address "
      "WHERE inbox.sequence > metrics.sequence_rx "
      "GROUP BY inbox.from_address, inbox.to_address "
      "HAVING MIN(inbox.sequence) > metrics.sequence_rx + 1;",
      [](Statement& statement) -> Result<std::vector<InboxGap>> {
        std::vector<InboxGap> gaps;
        for (;;) {
          auto row = statement::step_row(statement);
          if (!row) return fail(row.error());
          if (!*row) return gaps;
          auto sender = statement::column_blob_optional(statement, 0);
          if (!sender) return fail(sender.error());
          auto recipient = statement::column_blob_optional(statement, 1);
          if (!recipient) return fail(recipient.error());
          auto sequence_rx = statement::column_integer_optional(statement, 2);
          if (!sequence_rx) return fail(sequence_rx.error());
          auto next_stored = statement::column_integer_optional(statement, 3);
          if (!next_stored) return fail(next_stored.error());
          if (!*sender || !*recipient || !*sequence_rx || !*next_stored) {
            return fail(SdkErrorKind::StorageColumnTypeMismatch);
          }
          gaps.push_back(InboxGap{std::move(**sender), std::move(**recipient), **sequence_rx, **next_stored});
        }
      });
}

// Matches the group by its own address and returns its members' addresses in no set order. The
// inner joins leave out a member whose address row does not exist.
Result<std::vector<Bytes>> group_members(Connection& connection, ByteView group_address) {
  return run_read(connection,
                  "SELECT member_address.address FROM members "
                  "INNER JOIN groups ON groups.id = members.group_id "
                  "INNER JOIN addresses AS member_address ON member_address.id = members.member_address "
                  "WHERE groups.address = " VUMO_STORAGE_ADDRESS_ID("?1") ";",
                  detail::read_blob_list, group_address);
}

}  // namespace vumo::core::storage::query
