/*
 * Holds the in-memory steps of a task and the queries that store, read and change it, plus the
 * write of a user value. A task is made by create, given parents, and inserted by task_create,
 * which fills in its id; task_update needs that id. transition changes the object alone, so a new
 * status reaches the store only through a later task_update.
 */
#include "storage/task.hpp"

#include "storage/query_support.hpp"
#include "time/ntp.hpp"

namespace vumo::core::storage {

Task Task::create(std::int64_t type) {
  Task task;
  task.type = type;
  task.created = time::ntp::network_now_unix_seconds();
  task.modified = time::ntp::network_now_unix_seconds();
  task.scheduled = time::ntp::network_now_unix_seconds();
  return task;
}

// An absent parent is skipped, so callers can pass an optional straight on. Links are written by
// task_create only, and adding the same parent twice makes it fail on the unique (child, parent)
// index.
Task& Task::add_parent(std::optional<std::int64_t> parent_id) {
  if (parent_id) parents.push_back(*parent_id);
  return *this;
}

Result<void> Task::transition(std::uint8_t to) {
  // The only moves are 0 to 1 and 1 to 3. Going from 0 straight to 3, or staying at 1, is refused
  // and leaves the status as it was.
  const bool allowed = (status == 0 && to == 1) || (status == 1 && to == 3);
  if (!allowed) return fail(SdkErrorKind::TaskTransitionInvalid);
  status = to;
  return {};
}

namespace query {

// The task row and its parent links are separate writes, so they stand or fall together only
// inside a transaction held by the caller.
Result<void> task_create(Connection& connection, Task& task) {
  std::optional<std::int64_t> retries;
  if (task.retries) retries = *task.retries;
  auto inserted = detail::run_write(
      connection,
      "INSERT INTO tasks (type, status, visibility, flags, reference, state, result, retries, created, modified, "
      "scheduled, expires) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);",
      task.type, std::int64_t{task.status}, std::int64_t{task.visibility}, task.flags, task.reference, task.state,
      task.result, retries, task.created, task.modified, task.scheduled, task.expires);
  if (!inserted) return inserted;
  // Read before the loop below, whose inserts into task_dependencies would replace the
  // connection's last row id.
  auto id = last_insert_rowid(connection);
  if (!id) return fail(id.error());
  task.id = *id;
  for (std::int64_t parent : task.parents) {
    if (auto linked = detail::run_write(connection, "INSERT INTO task_dependencies (child, parent) VALUES (?1, ?2);",
                                        *id, parent);
        !linked) {
      return linked;
    }
  }
  return {};
}

// Reads by position: columns must come in the order of the SELECT in task_by_reference, with id at
// 0, the three blobs at 5 to 7 and expires at 12. The statement must already stand on a row.
Result<Task> task_from_row(Statement& statement) {
  std::optional<std::int64_t> integers[13];
  std::optional<std::vector<std::uint8_t>> blobs[13];
  for (int column = 0; column < 13; ++column) {
    const bool is_blob = column >= 5 && column <= 7;
    if (is_blob) {
      auto value = statement::column_blob_optional(statement, column);
      if (!value) return fail(value.error());
      blobs[column] = std::move(*value);
    } else {
      auto value = statement::column_integer_optional(statement, column);
      if (!value) return fail(value.error());
      integers[column] = *value;
    }
  }
  // id, type, status, visibility, flags, created, modified and scheduled are NOT NULL.
  for (int column : {0, 1, 2, 3, 4, 9, 10, 11}) {
    if (!integers[column]) return fail(SdkErrorKind::StorageColumnTypeMismatch);
  }
  const std::int64_t type = *integers[1];
  if (type != 0 && type != 1 && type != 3 && type != 4) return fail(SdkErrorKind::TaskTypeInvalid);
  const std::int64_t status = *integers[2];
  // Checked before the narrowing cast further down, where a stored 256 would otherwise become
  // status 0.
  if (status < 0 || status > 3) return fail(SdkErrorKind::TaskStatusInvalid);
  const std::int64_t visibility = *integers[3];
  if (visibility != 0 && visibility != 1) return fail(SdkErrorKind::TaskVisibilityInvalid);

  // Every field is taken from the row, so the clock is not read here.
  Task task;
  task.type = type;
  task.id = integers[0];
  task.status = static_cast<std::uint8_t>(status);
  task.visibility = static_cast<std::uint8_t>(visibility);
  task.flags = *integers[4];
  task.reference = std::move(blobs[5]);
  task.state = std::move(blobs[6]);
  task.result = std::move(blobs[7]);
  if (integers[8]) task.retries = static_cast<std::uint16_t>(*integers[8]);
  task.created = *integers[9];
  task.modified = *integers[10];
  task.scheduled = *integers[11];
  task.expires = integers[12];
  return task;
}

// No match gives an absent task, not an error. The unique index on reference means there is at
// most one.
Result<std::optional<Task>> task_by_reference(Connection& connection, std::span<const std::uint8_t> reference) {
  auto task = detail::run_read(
      connection,
      "SELECT id, type, status, visibility, flags, reference, state, result, retries, created, modified, scheduled, "
      "expires FROM tasks WHERE tasks.reference = ?1 LIMIT 1;",
      [](Statement& statement) -> Result<std::optional<Task>> {
        auto row = statement::step_row(statement);
        if (!row) return fail(row.error());
        if (!*row) return std::optional<Task>();
        auto read = task_from_row(statement);
        if (!read) return fail(read.error());
        return std::optional<Task>(std::move(*read));
      },
      reference);
  if (!task || !*task) return task;
  // The id can be dereferenced because task_from_row refuses a row without one. Parents come in no
  // set order, as the query has no ORDER BY.
  auto parents = detail::run_read(
      connection, "SELECT parent FROM task_dependencies WHERE child = ?1;",
      [](Statement& statement) -> Result<std::vector<std::int64_t>> {
        std::vector<std::int64_t> ids;
        for (;;) {
          auto row = statement::step_row(statement);
          if (!row) return fail(row.error());
          if (!*row) return ids;
          auto parent = statement::column_integer_optional(statement, 0);
          if (!parent) return fail(parent.error());
          if (!*parent) return fail(SdkErrorKind::StorageColumnTypeMismatch);
          ids.push_back(**parent);
        }
      },
      *(*task)->id);
  if (!parents) return fail(parents.error());
  (*task)->parents = std::move(*parents);
  return task;
}

// Writes only the six columns named; type, visibility, flags, the other times and the parents stay
// as inserted. modified is stored as the caller left it.
Result<void> task_update(Connection& connection, const Task& task) {
  if (!task.id) return fail(SdkErrorKind::TaskNotFound);
  std::optional<std::int64_t> retries;
  if (task.retries) retries = *task.retries;
  return detail::run_write(connection,
                           "UPDATE tasks SET status = ?1, reference = ?2, state = ?3, result = ?4, retries = ?5, "
                           "modified = ?6 WHERE tasks.id = ?7;",
                           std::int64_t{task.status}, task.reference, task.state, task.result, retries, task.modified,
                           *task.id);
}

// The key index ignores ASCII case, so storing "theme" when "Theme" exists deletes the old row and
// inserts a new one, with a new id and the new spelling.
Result<void> user_value_store(Connection& connection, std::string_view key, std::span<const std::uint8_t> value,
                              std::int64_t modified) {
  return detail::run_write(connection,
                           "INSERT OR REPLACE INTO user_values (key, value, modified) VALUES (?1, ?2, ?3);", key,
                           value, modified);
}

}  // namespace query

}  // namespace vumo::core::storage
