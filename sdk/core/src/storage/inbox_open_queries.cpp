/*
 * Writes the expiry row of a subscription and reads stored tasks together with the ids of the
 * tasks they wait for. Each function passes SQL and its bound values to run_write or run_read, and
 * the reader callbacks step their statement until no row is left. task_by_type_visibility_flags
 * collects its tasks first and then calls task_parents for each one.
 */
#include "storage/inbox_open_queries.hpp"

#include "storage/query_support.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage::query {

Result<void> ttl_create_for_subscription(Connection& connection, std::span<const std::uint8_t> inbox_address,
                                         std::span<const std::uint8_t> subscribing_address, std::int64_t created,
                                         std::int64_t expires) {
  // The subquery turns the two addresses into the subscription's id: the inbox is matched as
  // to_address and the subscriber as as_address. With no such subscription it yields NULL for
  // entity_id, so the subscription has to be written first.
  return detail::run_write(connection,
                           "INSERT INTO ttls (entity_id, entity_type, created, expires)\n"
                           "VALUES (\n"
                           "(\n"
                           "SELECT subscriptions.id FROM subscriptions\n"
                           "JOIN addresses a1 ON\n"
                           "a1.id = subscriptions.to_address\n"
                           "JOIN addresses a2 ON\n"
                           "a2.id = subscriptions.as_address\n"
                           "WHERE a1.address=?1\n"
                           "AND a2.address=?2\n"
                           "LIMIT 1\n"
                           "),\n"
                           "?3,\n"
                           "?4,\n"
                           "?5\n"
                           ");",
                           inbox_address, subscribing_address, subscription_entity_type, created, expires);
}

Result<std::vector<std::int64_t>> task_parents(Connection& connection, std::int64_t child) {
  return detail::run_read(
      connection,
      "SELECT parent FROM task_dependencies\n"
      "WHERE child = ?1;",
      [](Statement& statement) -> Result<std::vector<std::int64_t>> {
        std::vector<std::int64_t> parents;
        for (;;) {
          auto row = statement::step_row(statement);
          if (!row) return fail(row.error());
          if (!*row) return parents;
          auto parent = statement::column_integer_optional(statement, 0);
          if (!parent) return fail(parent.error());
          // A NULL parent fails the whole read instead of being dropped, so a caller never gets a
          // list with a dependency silently left out.
          if (!*parent) return fail(SdkErrorKind::StorageColumnTypeMismatch);
          parents.push_back(**parent);
        }
      },
      child);
}

// The flag test keeps rows that have at least the bits asked for: with flags 6, a stored 7 matches
// (7 & 6 = 6) and a stored 5 does not (5 & 6 = 4). Passing 0 puts no condition on the flags.
Result<std::vector<Task>> task_by_type_visibility_flags(Connection& connection, std::int64_t type,
                                                        std::int64_t visibility, std::int64_t flags) {
  auto tasks = detail::run_read(
      connection,
      "SELECT id, type, status, visibility, flags, reference, state, result, retries, created, modified, "
      "scheduled, expires FROM tasks\n"
      "WHERE tasks.type = ?1\n"
      "AND tasks.visibility = ?2\n"
      "AND (tasks.flags & ?3) == ?3;",
      [](Statement& statement) -> Result<std::vector<Task>> {
        std::vector<Task> rows;
        for (;;) {
          auto row = statement::step_row(statement);
          if (!row) return fail(row.error());
          if (!*row) return rows;
          auto task = task_from_row(statement);
          if (!task) return fail(task.error());
          rows.push_back(std::move(*task));
        }
      },
      type, visibility, flags);
  if (!tasks) return tasks;
  // Read once the task statement is done, so only one statement is open at a time.
  for (Task& task : *tasks) {
    // The task row has no parent column, so n tasks cost n further queries. One failure discards
    // the whole result, not just that task.
    auto parents = task_parents(connection, *task.id);
    if (!parents) return fail(parents.error());
    task.parents = std::move(*parents);
  }
  return tasks;
}

}  // namespace vumo::core::storage::query
