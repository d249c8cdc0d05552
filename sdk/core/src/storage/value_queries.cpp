/*
 * Stores, finds, lists and removes the application's values by key, and ties an expiry to a stored
 * value. The expiry goes into `ttls` under the id of the value's row, not under its key, so the
 * value has to be stored before its expiry is recorded. Each function runs a single statement with
 * its inputs bound as parameters.
 */
#include "storage/value_queries.hpp"

#include "storage/query_support.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage::query {

namespace {

// The entity type of a stored value's row in `ttls`.
constexpr std::int64_t user_value_entity = 6;

// Collects the first column of each row until the rows end; no rows give an empty list, and an
// error discards what was gathered.
Result<std::vector<std::string>> read_text_list(Statement& statement) {
  std::vector<std::string> texts;
  for (;;) {
    auto row = statement::step_row(statement);
    if (!row) return fail(row.error());
    if (!*row) return texts;
    auto text = statement::column_text_optional(statement);
    if (!text) return fail(text.error());
    // A NULL is left out of the list instead of failing it.
    if (*text) texts.push_back(std::move(**text));
  }
}

}  // namespace

Result<void> user_value_store(Connection& connection, std::string_view key,
                              std::optional<std::span<const std::uint8_t>> value, std::int64_t modified) {
  // On a key conflict REPLACE deletes the old row and inserts a new one. A NULL value is
  // different: SQLite then aborts the statement, so a row already stored under the key survives.
  return detail::run_write(connection,
                           "INSERT OR REPLACE INTO user_values (key, value, modified) VALUES (?1, ?2, ?3);", key,
                           value, modified);
}

Result<void> user_value_expiry_create(Connection& connection, std::string_view key, std::int64_t now,
                                      std::int64_t expires) {
  // The subselect turns the key into the row's id; for a key that is not stored it gives NULL. The
  // entity type equals ExpiringEntity::UserValue, which is how expired_entities_delete later finds
  // the value.
  return detail::run_write(connection,
                           "INSERT INTO ttls (entity_id, entity_type, created, expires)\n"
                           "        VALUES (\n"
                           "            (\n"
                           "                SELECT id FROM user_values\n"
                           "                WHERE key=?1\n"
                           "                LIMIT 1\n"
                           "            ),\n"
                           "            ?2,\n"
                           "            ?3,\n"
                           "            ?4\n"
                           "        );",
                           key, user_value_entity, now, expires);
}

Result<std::optional<std::vector<std::uint8_t>>> user_value_lookup(Connection& connection, std::string_view key) {
  return detail::run_read(connection,
                          "SELECT value FROM user_values\n"
                          "        WHERE key = ?1 LIMIT 1;",
                          detail::read_optional_blob, key);
}

Result<std::vector<std::string>> user_value_keys(Connection& connection, std::optional<std::string_view> prefix) {
  if (!prefix) {
    return detail::run_read(connection,
                            "SELECT key FROM user_values\n"
                            "            ORDER BY key ASC;",
                            read_text_list);
  }
  // The engine appends the `%` to the bound prefix: "user_" becomes the pattern "user_%", which
  // matches "user_a" but also "userXa".
  return detail::run_read(connection,
                          "SELECT key FROM user_values\n"
                          "            WHERE key LIKE ?1 || '%'\n"
                          "            ORDER BY key ASC;",
                          read_text_list, *prefix);
}

// Stricter about case than the store: with a value under "Name", removing "name" deletes nothing
// and still succeeds.
Result<void> user_value_remove(Connection& connection, std::string_view key) {
  return detail::run_write(connection, "DELETE FROM user_values WHERE key=?1;", key);
}

}  // namespace vumo::core::storage::query
