#include "internal/database/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

#include "internal/database/schema.hpp"

namespace zub::database {

bool Error::is_constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }
bool Error::is_busy() const { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

Row::Type Row::type(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER: return Type::integer;
    case SQLITE_FLOAT: return Type::real;
    case SQLITE_TEXT: return Type::text;
    case SQLITE_BLOB: return Type::blob;
    default: return Type::null;
  }
}

bool Row::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string Row::text(int column) const {
  const auto* data = sqlite3_column_text(statement_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::vector<std::uint8_t> Row::bytes(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(statement_, column));
}

std::int64_t Row::integer(int column) const { return sqlite3_column_int64(statement_, column); }
int Row::column_count() const { return sqlite3_column_count(statement_); }
std::string Row::column_name(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return name == nullptr ? std::string{} : std::string(name);
}

Database::Database(sqlite3* connection, std::string path, Logger logger)
    : connection_(connection), path_(std::move(path)), logger_(std::move(logger)) {}

Database::~Database() { sqlite3_close_v2(connection_); }

Result<std::shared_ptr<Database>> Database::open(const std::string& path, Logger logger) {
  // SQLite would create a missing file with the process umask (usually world-readable); the
  // database holds the console's records, so it is created owner-only first. SQLite gives its
  // journal and WAL files the database file's mode.
  if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) ::close(descriptor);
  }
  sqlite3* connection = nullptr;
  // Serialised mode: the connection is used from request and network callback threads.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int code = sqlite3_open_v2(path.c_str(), &connection, flags, nullptr);
  if (code != SQLITE_OK) {
    std::string message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
    int extended = connection != nullptr ? sqlite3_extended_errcode(connection) : code;
    sqlite3_close_v2(connection);
    return std::unexpected(Error{"open database: " + message, extended});
  }
  sqlite3_extended_result_codes(connection, 1);
  sqlite3_busy_timeout(connection, busy_timeout_ms);
  return std::shared_ptr<Database>(new Database(connection, path, std::move(logger)));
}

Error Database::failure(std::string_view context, int code) const {
  return Error{std::string(context) + ": " + sqlite3_errmsg(connection_), code};
}

void Database::log(LogLevel level, const std::string& message, const LogAttributes& attributes) const {
  if (logger_) logger_(level, message, attributes);
}

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

std::string three_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

int bind(sqlite3_stmt* statement, int index, const Value& value) {
  struct Binder {
    sqlite3_stmt* statement;
    int index;
    int operator()(std::monostate) const { return sqlite3_bind_null(statement, index); }
    int operator()(const std::string& text) const {
      return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const std::vector<std::uint8_t>& bytes) const {
      // An empty blob must still be a blob, not NULL, for NOT NULL columns.
      if (bytes.empty()) return sqlite3_bind_zeroblob(statement, index, 0);
      return sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    }
    int operator()(std::int64_t number) const { return sqlite3_bind_int64(statement, index, number); }
  };
  return std::visit(Binder{statement, index}, value);
}

}  // namespace

Result<std::int64_t> Database::execute(std::string_view sql, const std::vector<Value>& parameters,
                                       const std::function<void(const Row&)>& on_row) {
  std::lock_guard lock(mutex_);
  const auto started = std::chrono::steady_clock::now();
  std::int64_t rows = 0;
  auto finish = [&](Result<std::int64_t> result) -> Result<std::int64_t> {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const double milliseconds = std::chrono::duration<double, std::milli>(elapsed).count();
    if (!result) {
      log(LogLevel::warn, "database statement failed",
          {{"error", result.error().message}, {"sql", std::string(sql)},
           {"elapsed_ms", three_decimals(milliseconds)}});
    } else if (elapsed > slow_statement) {
      log(LogLevel::warn, "slow database statement",
          {{"sql", std::string(sql)}, {"elapsed_ms", three_decimals(milliseconds)},
           {"rows", std::to_string(*result)}});
    }
    return result;
  };

  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (code != SQLITE_OK) return finish(std::unexpected(failure("prepare statement", sqlite3_extended_errcode(connection_))));
  if (static_cast<int>(parameters.size()) != sqlite3_bind_parameter_count(statement.get())) {
    return finish(std::unexpected(Error{"prepare statement: " + std::to_string(parameters.size()) +
                                            " parameters given for " +
                                            std::to_string(sqlite3_bind_parameter_count(statement.get())) +
                                            " placeholders",
                                        SQLITE_RANGE}));
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    code = bind(statement.get(), static_cast<int>(i + 1), parameters[i]);
    if (code != SQLITE_OK) return finish(std::unexpected(failure("bind parameter", code)));
  }
  while (true) {
    code = sqlite3_step(statement.get());
    if (code == SQLITE_ROW) {
      ++rows;
      if (on_row) on_row(Row(statement.get()));
      continue;
    }
    if (code == SQLITE_DONE) break;
    return finish(std::unexpected(failure("execute statement", sqlite3_extended_errcode(connection_))));
  }
  const bool is_read = sqlite3_stmt_readonly(statement.get()) != 0;
  return finish(is_read ? rows : static_cast<std::int64_t>(sqlite3_changes64(connection_)));
}

Result<void> Database::transaction(const std::function<Result<void>()>& work) {
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock up front, so a transaction never fails half-way on a
  // lock upgrade that the busy timeout cannot wait out.
  if (auto begun = execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  auto result = work();
  if (!result) {
    (void)execute("ROLLBACK");
    return result;
  }
  if (auto committed = execute("COMMIT"); !committed) {
    (void)execute("ROLLBACK");
    return std::unexpected(committed.error());
  }
  return {};
}

Result<std::shared_ptr<Database>> open_and_migrate(const std::string& path, Logger logger) {
  auto database = Database::open(path, std::move(logger));
  if (!database) return database;
  if (auto migrated = migrate(**database); !migrated) return std::unexpected(migrated.error());
  return database;
}

}  // namespace zub::database
