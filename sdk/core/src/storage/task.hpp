#pragma once

// Persisted tasks (work that has to survive a restart) and the application's value store.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage {

// One row of `tasks`, plus the ids of the tasks it waits for. The meaning of the type,
// status and visibility values belongs to task processing.
struct Task {
  std::optional<std::int64_t> id;  // set once stored
  std::int64_t type = 0;           // 0, 1, 3 or 4
  std::uint8_t status = 0;         // 0 to 3
  std::uint8_t visibility = 0;     // 0 or 1
  std::int64_t flags = 0;
  std::optional<std::vector<std::uint8_t>> reference;  // unique among tasks when present
  std::optional<std::vector<std::uint8_t>> state;
  std::optional<std::vector<std::uint8_t>> result;
  std::optional<std::uint16_t> retries;
  std::int64_t created = 0;  // Unix seconds of the network clock
  std::int64_t modified = 0;
  std::int64_t scheduled = 0;
  std::optional<std::int64_t> expires;
  std::vector<std::int64_t> parents;

  // A new task of `type`: status, visibility and flags 0, nothing optional set, and
  // created, modified and scheduled each read from the network clock.
  static Task create(std::int64_t type);

  // Appends a stored parent's id; a parent that has no id yet is not recorded.
  Task& add_parent(std::optional<std::int64_t> parent_id);

  // Moves the status on: 0 (built) to 1 (waiting) when stored, 1 to 3 (done) when its
  // response arrives. Any other move gives TaskTransitionInvalid and changes nothing.
  Result<void> transition(std::uint8_t to);
};

namespace query {

// Stores a new task and one `task_dependencies` row per parent, and sets the task's id.
// Runs inside the caller's transaction, so a failure part-way is rolled back with the rest.
Result<void> task_create(Connection& connection, Task& task);

// Builds a `Task` from a row whose columns are, in order: id, type, status, visibility,
// flags, reference, state, result, retries, created, modified, scheduled, expires. Invalid
// values give `TaskTypeInvalid`, `TaskStatusInvalid` or `TaskVisibilityInvalid` (tested in
// that order); the parents stay empty.
Result<Task> task_from_row(Statement& statement);

// The task whose reference is `reference`, with its parents; absent when there is none.
// The row is read as `task_from_row` reads it.
Result<std::optional<Task>> task_by_reference(Connection& connection, std::span<const std::uint8_t> reference);

// Writes status, reference, state, result, retries and modified of the stored task `task.id`;
// a task without an id gives TaskNotFound.
Result<void> task_update(Connection& connection, const Task& task);

// Stores `value` under `key`. Keys are the same when they differ only in the case of ASCII
// letters: such a stored row is replaced by a new one holding this key as given.
Result<void> user_value_store(Connection& connection, std::string_view key, std::span<const std::uint8_t> value,
                              std::int64_t modified);

}  // namespace query

}  // namespace vumo::core::storage
