/*
 * Wraps the SQLite C calls in functions that return Result, with connection::check_status turning
 * engine codes into errors. A query is prepared, has its parameters bound, is stepped, and has its
 * columns read while it stands on a row; destroying the Statement finalises it. Prepare, step,
 * execute and finalise run inside a halt pass, while binds and column reads do not. Column readers
 * copy their data out, so results outlive the row.
 */
#include "storage/statement.hpp"

#include <sqlcipher4/sqlite3.h>

#include <chrono>
#include <climits>
#include <thread>
#include <utility>

#include "encoding/utf8.hpp"
#include "halt/halt.hpp"
#include "storage/busy_wait.hpp"

namespace vumo::core::storage {

namespace {

// The engine binds a null pointer as NULL, so empty values point at this instead.
constexpr char empty_value[1] = {0};

// Gets the connection back from the statement itself, so bind and step callers need not pass it.
// The statement must hold a live handle, not one that was moved from.
Result<void> check(Statement& statement, int code) {
  return connection::check_status(sqlite3_db_handle(statement.handle()), code);
}

}  // namespace

// The source is left null, so its destructor returns early and the handle is finalised once.
Statement::Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalise the handle and then keep the dead pointer.
  if (this != &other) {
    if (handle_ != nullptr) {
      const halt::Pass pass;
      sqlite3_finalize(handle_);
    }
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  // The result repeats the last step's error, which the query has already reported.
  if (handle_ == nullptr) return;
  const halt::Pass pass;
  sqlite3_finalize(handle_);
}

namespace statement {

// Compiles only the first statement of the text, since the position of the remainder is not asked
// for. The length is passed along, so sql needs no terminating zero.
Result<Statement> prepare(Connection& connection, std::string_view sql) {
  // The engine takes the length as an int, and a negative one means "read up to the first zero
  // byte". A size of 2147483648 would turn into -2147483648 and read past the view.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail(SdkErrorKind::StorageTooBig);
  sqlite3_stmt* handle = nullptr;
  const int code = halt::within_pass([&] {
    return sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &handle, nullptr);
  });
  Statement prepared(handle);
  if (auto checked = connection::check_status(connection, code); !checked) return fail(checked.error());
  return prepared;
}

Result<void> execute(Connection& connection, std::string_view sql) {
  const std::string text(sql);  // the one-call execution needs a terminated text
  return connection::check_status(
      connection, halt::within_pass([&] { return sqlite3_exec(connection.handle(), text.c_str(), nullptr, nullptr, nullptr); }));
}

Result<void> bind_blob(Statement& statement, int position, std::span<const std::uint8_t> value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) return fail(SdkErrorKind::StorageTooBig);
  const void* data = value.empty() ? static_cast<const void*>(empty_value) : value.data();
  return check(statement, sqlite3_bind_blob(statement.handle(), position, data,
                                            static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

Result<void> bind_integer(Statement& statement, int position, std::int64_t value) {
  return check(statement, sqlite3_bind_int64(statement.handle(), position, value));
}

Result<void> bind_null(Statement& statement, int position) {
  return check(statement, sqlite3_bind_null(statement.handle(), position));
}

Result<void> bind_text(Statement& statement, int position, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) return fail(SdkErrorKind::StorageTooBig);
  const char* data = value.empty() ? empty_value : value.data();
  return check(statement, sqlite3_bind_text(statement.handle(), position, data,
                                            static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

Result<void> step(Statement& statement) {
  return check(statement, halt::within_pass([&] { return sqlite3_step(statement.handle()); }));
}

Result<bool> step_row(Statement& statement) {
  const int code = halt::within_pass([&] { return sqlite3_step(statement.handle()); });
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  if (auto checked = check(statement, code); !checked) return fail(checked.error());
  return false;
}

Result<std::optional<std::int64_t>> column_integer_optional(Statement& statement, int column) {
  // The storage class is tested before reading because the engine would otherwise convert: the
  // text "abc" would come back as the integer 0 instead of a mismatch.
  switch (sqlite3_column_type(statement.handle(), column)) {
    case SQLITE_NULL: return std::optional<std::int64_t>();
    case SQLITE_INTEGER: return std::optional<std::int64_t>(sqlite3_column_int64(statement.handle(), column));
    default: return fail(SdkErrorKind::StorageColumnTypeMismatch);
  }
}

Result<std::optional<std::vector<std::uint8_t>>> column_blob_optional(Statement& statement, int column) {
  using Blob = std::vector<std::uint8_t>;
  switch (sqlite3_column_type(statement.handle(), column)) {
    case SQLITE_NULL: return std::optional<Blob>();
    case SQLITE_BLOB: {
      // The pointer is fetched before the size, as the engine's documentation asks.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement.handle(), column));
      const int size = sqlite3_column_bytes(statement.handle(), column);
      // The engine returns a null pointer for a zero-length blob. NULL was answered above, so this
      // is a present but empty value.
      if (data == nullptr || size <= 0) return std::optional<Blob>(Blob{});
      return std::optional<Blob>(Blob(data, data + size));
    }
    default: return fail(SdkErrorKind::StorageColumnTypeMismatch);
  }
}

Result<std::optional<std::string>> column_text_optional(Statement& statement) {
  switch (sqlite3_column_type(statement.handle(), 0)) {
    case SQLITE_NULL: return std::optional<std::string>();
    case SQLITE_TEXT: {
      const unsigned char* data = sqlite3_column_text(statement.handle(), 0);
      const int size = sqlite3_column_bytes(statement.handle(), 0);
      if (data == nullptr || size <= 0) return std::optional<std::string>(std::string());
      if (!encoding::is_utf8(std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)))) {
        return fail(SdkErrorKind::StorageTextUtf8Invalid);
      }
      return std::optional<std::string>(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)));
    }
    default: return fail(SdkErrorKind::StorageColumnTypeMismatch);
  }
}

}  // namespace statement

namespace query {

// The engine keeps this id per connection, so call it before another insert on the same connection
// replaces it.
Result<std::int64_t> last_insert_rowid(Connection& connection) {
  auto prepared = statement::prepare(connection, "SELECT last_insert_rowid();");
  if (!prepared) return fail(prepared.error());
  auto row = statement::step_row(*prepared);
  if (!row) return fail(row.error());
  if (!*row || sqlite3_column_type(prepared->handle(), 0) != SQLITE_INTEGER) {
    return fail(SdkErrorKind::StorageUnknown);
  }
  return sqlite3_column_int64(prepared->handle(), 0);
}

}  // namespace query

namespace detail {

// Tries again every 5 ms for as long as the engine answers SQLITE_BUSY, with no limit on attempts;
// success or another error ends the loop. Each attempt starts from the first statement of the
// text.
Result<void> execute_waiting_while_busy(Connection& connection, std::string_view sql) {
  const std::string text(sql);
  for (;;) {
    const int code = halt::within_pass([&] { return sqlite3_exec(connection.handle(), text.c_str(), nullptr, nullptr, nullptr); });
    if (code != SQLITE_BUSY) return connection::check_status(connection, code);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace detail

}  // namespace vumo::core::storage
