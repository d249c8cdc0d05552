#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zub::database {

// A failure of the console database. `code` is SQLite's extended result code (0 when the
// failure did not come from SQLite), so callers can tell a busy database or a constraint
// violation from other failures without parsing text.
struct Error {
  std::string message;
  int code = 0;

  bool is_constraint() const;
  bool is_busy() const;
};

template <class T>
using Result = std::expected<T, Error>;

enum class LogLevel { debug, info, warn, error };
using LogAttributes = std::vector<std::pair<std::string, std::string>>;
// The console's leveled logger, seen from this layer. Only statement texts (with their `?`
// placeholders), durations and row counts are passed: bound values never reach a log line.
using Logger = std::function<void(LogLevel, const std::string& message, const LogAttributes&)>;

// Bound parameters and read columns. Texts bind as TEXT, bytes as BLOB, integers as
// INTEGER, std::monostate as NULL.
using Value = std::variant<std::monostate, std::string, std::vector<std::uint8_t>, std::int64_t>;

// One result row; valid only inside the callback that receives it.
class Row {
 public:
  enum class Type { null, integer, real, text, blob };

  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
  Type type(int column) const;
  bool is_null(int column) const;
  std::string text(int column) const;  // NULL reads as ""
  std::vector<std::uint8_t> bytes(int column) const;
  std::int64_t integer(int column) const;
  int column_count() const;
  std::string column_name(int column) const;

 private:
  sqlite3_stmt* statement_;
};

class Connection;

// Whether `path` names a file of its own: neither an in-memory database nor a "file:" URI.
bool is_file_path(const std::string& path);

// One open console database, in write-ahead-log mode so that a commit costs one sync and reads
// run beside the writer. Writes (and everything inside `transaction`) run on one writer
// connection, serialised by a mutex, so concurrent callers never meet SQLite's locks among
// themselves; plain queries run on a small pool of read-only connections, each of which sees
// only committed transactions. Another process holding the file's write lock is waited for up
// to 5,000 ms.
class Database {
 public:
  static constexpr int busy_timeout_ms = 5000;
  static constexpr std::chrono::milliseconds slow_statement{200};
  static constexpr int reader_count = 4;

  // Opens (and creates when missing, readable by the owner only; the directory is not created)
  // the SQLite file at `path`, switching it to write-ahead logging. An in-memory database has
  // no readers: everything runs on its one connection.
  static Result<std::shared_ptr<Database>> open(const std::string& path, Logger logger = {});

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement with every value bound as a parameter; returns the number of rows it
  // changed (for a query: the rows it read). `on_row`, when given, is called for every result
  // row, with the connection held.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Value>& parameters = {},
                               const std::function<void(const Row&)>& on_row = {});

  // Runs `work` inside one write transaction (BEGIN IMMEDIATE) that holds the writer for its
  // whole length; the transaction commits when `work` succeeds and rolls back otherwise.
  // `work` runs `execute` of this same object on the same thread, which then reads and writes
  // inside the transaction; transactions do not nest.
  Result<void> transaction(const std::function<Result<void>()>& work);

  // Writes a line through the logger given to `open` (no-op without one).
  void log(LogLevel level, const std::string& message, const LogAttributes& attributes = {}) const;

  const std::string& path() const { return path_; }

 private:
  Database(std::unique_ptr<Connection> writer, std::vector<std::unique_ptr<Connection>> readers,
           std::string path, Logger logger);
  Result<std::int64_t> run(Connection& connection, std::string_view sql, const std::vector<Value>& parameters,
                           const std::function<void(const Row&)>& on_row);
  Connection* take_reader();
  void give_back(Connection* reader);

  std::unique_ptr<Connection> writer_;
  std::string path_;
  Logger logger_;
  // Guards the writer for the length of one statement or one transaction.
  mutable std::recursive_mutex writer_mutex_;
  std::vector<std::unique_ptr<Connection>> readers_;
  std::mutex readers_mutex_;
  std::condition_variable reader_returned_;
  std::vector<Connection*> idle_readers_;
};

// Start-up's one call: open the console database at `path` and bring its schema up to date
// for the seven console tables (organisations, apps, users, setups, sdks, inbox_addresses,
// app_configs, in that order). Existing rows are kept; missing tables, columns, indexes and
// the applications' foreign key are added; nothing is dropped.
Result<std::shared_ptr<Database>> open_and_migrate(const std::string& path, Logger logger = {});

// One user row's stored e-mail, as the users table holds it.
struct StoredEmail {
  std::string user_id;
  std::vector<std::uint8_t> encrypted;
};

// The non-empty stored e-mails of every user row (soft-deleted ones too), in the order the rows
// were written, of the existing database at `path`, read before start-up migrates or writes
// anything: the file is opened read-only, never created, its write-ahead log read and left as
// it is (a reader may rebuild the shared-memory index beside it). None when the file does not
// exist, or holds no users table or no e-mail column yet.
Result<std::vector<StoredEmail>> read_stored_emails(const std::string& path);

// How many rows the users and the organisations tables hold (soft-deleted ones too), of the
// existing database at `path`, read as read_stored_emails reads it. Zero for a missing table,
// and for both when the file does not exist.
struct StoredRecords {
  std::int64_t users = 0;
  std::int64_t organisations = 0;
};
Result<StoredRecords> read_stored_records(const std::string& path);

}  // namespace zub::database
