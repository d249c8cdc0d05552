#pragma once

// The only road from the core to the engine: prepare, bind, step, read columns, execute.
// Every failing engine call goes through `storage::connection::check_status`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

struct sqlite3_stmt;

namespace vumo::core::storage {

// A prepared statement; finalised when dropped, on every path. Used for one query call only:
// nothing is cached between calls.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* handle) noexcept : handle_(handle) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const noexcept { return handle_; }

 private:
  sqlite3_stmt* handle_ = nullptr;
};

namespace statement {

Result<Statement> prepare(Connection& connection, std::string_view sql);

// Runs a statement text that takes no parameters; any rows it yields are discarded.
Result<void> execute(Connection& connection, std::string_view sql);

// Positions are 1-based. Blobs and texts are copied by the engine. An empty byte string or
// text binds an empty value, never NULL.
Result<void> bind_blob(Statement& statement, int position, std::span<const std::uint8_t> value);
Result<void> bind_integer(Statement& statement, int position, std::int64_t value);
Result<void> bind_null(Statement& statement, int position);
Result<void> bind_text(Statement& statement, int position, std::string_view value);

// Success for a row and for done; the row, if any, is not reported.
Result<void> step(Statement& statement);
// True for a row, false for done.
Result<bool> step_row(Statement& statement);

// Columns are 0-based. NULL gives absent; a value of another storage class gives
// `StorageColumnTypeMismatch` (not logged).
Result<std::optional<std::int64_t>> column_integer_optional(Statement& statement, int column);
Result<std::optional<std::vector<std::uint8_t>>> column_blob_optional(Statement& statement, int column);
// Always column 0; text that is not UTF-8 gives `StorageTextUtf8Invalid`.
Result<std::optional<std::string>> column_text_optional(Statement& statement);

}  // namespace statement

namespace query {

// The row id of the connection's last successful insert.
Result<std::int64_t> last_insert_rowid(Connection& connection);

}  // namespace query

}  // namespace vumo::core::storage
