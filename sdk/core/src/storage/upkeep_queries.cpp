/*
 * Finds and removes rows whose time to live has run out, and steps through the outbox one row at a
 * time. Expiry is kept apart from the data: a `ttls` row names an entity type, an entity id and an
 * expiry, and the statements here match on that pair of type and id. A caller that needs the
 * expired subscriptions has to read them before deleting them, because the read joins the rows
 * that the delete removes. To walk the outbox, the id of the entry just returned is passed back
 * in. The first failing step or column ends a read with its error.
 */
#include "storage/upkeep_queries.hpp"

#include <string_view>

#include "storage/query_support.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage {

namespace {

using detail::run_read;
using detail::run_write;

// The entity deletes are fixed texts chosen by the enumerator, never built from input.
std::string_view entity_delete_sql(ExpiringEntity entity) {
  // The texts share one parameter layout, ?1 the entity type and ?2 the time, so
  // expired_entities_delete can bind them without knowing the table. A new text has to keep it.
  switch (entity) {
    case ExpiringEntity::KeyPair:
      return "DELETE FROM keypairs WHERE id IN (SELECT entity_id FROM ttls WHERE entity_type = ?1 AND expires <= ?2);";
    case ExpiringEntity::KeyPackage:
      return "DELETE FROM mls_key_packages WHERE id IN "
             "(SELECT entity_id FROM ttls WHERE entity_type = ?1 AND expires <= ?2);";
    case ExpiringEntity::Subscription:
      return "DELETE FROM subscriptions WHERE id IN "
             "(SELECT entity_id FROM ttls WHERE entity_type = ?1 AND expires <= ?2);";
    case ExpiringEntity::UserValue:
      return "DELETE FROM user_values WHERE id IN "
             "(SELECT entity_id FROM ttls WHERE entity_type = ?1 AND expires <= ?2);";
  }
  // Reached only with a value that is none of the four enumerators, such as one made by a cast.
  return {};
}

// Turns a NULL into StorageColumnTypeMismatch, so a missing value fails the read instead of
// passing for an empty blob.
Result<Bytes> required_blob(Statement& statement, int column) {
  auto value = statement::column_blob_optional(statement, column);
  if (!value) return fail(value.error());
  if (!*value) return fail(SdkErrorKind::StorageColumnTypeMismatch);
  return std::move(**value);
}

// The test is on presence, not on the number: a stored 0 is returned as 0, and only NULL is
// refused.
Result<std::int64_t> required_integer(Statement& statement, int column) {
  auto value = statement::column_integer_optional(statement, column);
  if (!value) return fail(value.error());
  if (!*value) return fail(SdkErrorKind::StorageColumnTypeMismatch);
  return **value;
}

}  // namespace

namespace query {

// The joins are inner ones, so a `ttls` row whose subscription or either address is missing yields
// nothing. The entity type filter is needed because the join compares ids alone, and another
// table's row may have the same id.
Result<std::vector<ExpiredInbox>> expired_inboxes(Connection& connection, std::int64_t now) {
  return run_read(
      connection,
      "SELECT a1.address, a2.address FROM ttls\n"
      "JOIN subscriptions s1 ON\n"
      "s1.id = ttls.entity_id\n"
      "JOIN addresses a1 ON\n"
      "a1.id = s1.to_address\n"
      "JOIN addresses a2 ON\n"
      "a2.id = s1.as_address\n"
      "WHERE entity_type = ?1\n"
      "AND expires <= ?2;",
      [](Statement& statement) -> Result<std::vector<ExpiredInbox>> {
        std::vector<ExpiredInbox> inboxes;
        for (;;) {
          auto row = statement::step_row(statement);
          if (!row) return fail(row.error());
          // The end of the rows is the only way to succeed; an error on a later row discards those
          // already gathered.
          if (!*row) return inboxes;
          auto inbox = required_blob(statement, 0);
          if (!inbox) return fail(inbox.error());
          auto subscriber = required_blob(statement, 1);
          if (!subscriber) return fail(subscriber.error());
          inboxes.push_back(ExpiredInbox{std::move(*inbox), std::move(*subscriber)});
        }
      },
      static_cast<std::int64_t>(ExpiringEntity::Subscription), now);
}

Result<void> expired_entities_delete(Connection& connection, ExpiringEntity entity, std::int64_t now) {
  const auto type = static_cast<std::int64_t>(entity);
  // The entity rows go first because their delete selects ids from `ttls`; with those rows gone it
  // would match nothing and the expired entities would stay. A failure here returns before `ttls`
  // is touched. Both statements get the same `now`, so they cover the same expiries.
  if (auto deleted = run_write(connection, entity_delete_sql(entity), type, now); !deleted) return deleted;
  return run_write(connection,
                   "DELETE FROM ttls\n"
                   "WHERE entity_type = ?1\n"
                   "AND expires <= ?2;",
                   type, now);
}

// Continues from an id rather than a row count, so gaps and rows deleted during the walk do no
// harm: with ids 3, 7 and 9, passing 3 gives 7 and passing 9 gives none.
Result<std::optional<QueuedOutboxEntry>> outbox_next(Connection& connection, std::int64_t after_id) {
  return run_read(
      connection,
      "SELECT outbox.id, a1.address, a2.address, event, reference, message, timestamp, sequence FROM outbox\n"
      "JOIN addresses a1 ON\n"
      "a1.id = outbox.from_address\n"
      "JOIN addresses a2 ON\n"
      "a2.id = outbox.to_address\n"
      "WHERE outbox.id > ?1\n"
      "ORDER BY outbox.id ASC LIMIT 1;",
      [](Statement& statement) -> Result<std::optional<QueuedOutboxEntry>> {
        auto row = statement::step_row(statement);
        if (!row) return fail(row.error());
        if (!*row) return std::nullopt;
        QueuedOutboxEntry entry;
        auto id = required_integer(statement, 0);
        if (!id) return fail(id.error());
        entry.id = *id;
        auto sender = required_blob(statement, 1);
        if (!sender) return fail(sender.error());
        entry.sender = std::move(*sender);
        auto recipient = required_blob(statement, 2);
        if (!recipient) return fail(recipient.error());
        entry.recipient = std::move(*recipient);
        auto event = required_integer(statement, 3);
        if (!event) return fail(event.error());
        // An unknown code is not an error here: 6 still yields an entry, of kind Invalid, so the
        // walk can move past it.
        entry.kind = inbox_event_kind_from_code(*event);
        auto reference = statement::column_blob_optional(statement, 4);
        if (!reference) return fail(reference.error());
        entry.reference = std::move(*reference);
        auto message = required_blob(statement, 5);
        if (!message) return fail(message.error());
        entry.message = std::move(*message);
        auto timestamp = required_integer(statement, 6);
        if (!timestamp) return fail(timestamp.error());
        entry.timestamp = *timestamp;
        auto sequence = required_integer(statement, 7);
        if (!sequence) return fail(sequence.error());
        entry.sequence = *sequence;
        return entry;
      },
      after_id);
}

}  // namespace query

}  // namespace vumo::core::storage
