#include "internal/database/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <unordered_map>

#include "internal/database/schema.hpp"
#include "lock_file.hpp"

namespace zub::database {

bool is_file_path(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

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

// One SQLite connection and the statements prepared on it. Preparing is a large part of a short
// statement's cost, so each text is prepared once per connection and reset after every use.
// A connection is used by one thread at a time (the writer under its mutex, a reader while it
// is taken from the pool), so nothing here locks.
class Connection {
 public:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  ~Connection() {
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.statement);
    sqlite3_close_v2(handle_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }

  struct Lease {
    sqlite3_stmt* statement = nullptr;
    bool cached = false;
  };

  // A statement for `sql`: the cached one when it is idle, a fresh one when the same text is
  // already running further up this thread's stack (a row callback that runs it again).
  int prepare(std::string_view sql, Lease& lease) {
    std::string key(sql);
    auto found = cache_.find(key);
    if (found != cache_.end() && !found->second.in_use) {
      found->second.in_use = true;
      lease = {found->second.statement, true};
      return SQLITE_OK;
    }
    sqlite3_stmt* statement = nullptr;
    const bool keep = found == cache_.end();
    const int code = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                        keep ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
    if (code != SQLITE_OK) {
      sqlite3_finalize(statement);
      return code;
    }
    if (keep && statement != nullptr) {
      if (cache_.size() >= max_cached) evict_idle();
      cache_.emplace(std::move(key), Entry{statement, true});
      lease = {statement, true};
    } else {
      lease = {statement, false};
    }
    return SQLITE_OK;
  }

  void release(Lease& lease) {
    if (lease.statement == nullptr) return;
    if (!lease.cached) {
      sqlite3_finalize(lease.statement);
    } else {
      // Reset ends the statement's read of the database, so no snapshot outlives the call.
      sqlite3_reset(lease.statement);
      sqlite3_clear_bindings(lease.statement);
      for (auto& [sql, entry] : cache_) {
        if (entry.statement == lease.statement) {
          entry.in_use = false;
          break;
        }
      }
    }
    lease.statement = nullptr;
  }

 private:
  // The console runs a fixed set of statement texts; the bound only guards against a caller
  // that builds texts from changing values.
  static constexpr std::size_t max_cached = 256;

  struct Entry {
    sqlite3_stmt* statement;
    bool in_use;
  };

  void evict_idle() {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (!it->second.in_use) {
        sqlite3_finalize(it->second.statement);
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }

  sqlite3* handle_;
  std::unordered_map<std::string, Entry> cache_;
};

namespace {

// The database this thread is running a transaction on, and the one it holds a reader of: a
// statement inside a transaction must see (and belongs to) that transaction, and a row callback
// that queries again must not wait for the reader it already holds.
thread_local const Database* writing_on = nullptr;
thread_local const Database* reading_on = nullptr;

struct Flag {
  const Database*& slot;
  const Database* previous;
  Flag(const Database*& target, const Database* value) : slot(target), previous(target) { slot = value; }
  ~Flag() { slot = previous; }
};

// Plain queries go to the readers; anything else (writes, PRAGMA, transaction control) to the
// writer. A query the readers cannot run after all (a WITH ... DELETE) is caught again after
// preparing, by SQLite's own verdict.
bool looks_like_query(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\n' || sql[at] == '\t' || sql[at] == '\r')) ++at;
  auto starts = [&](std::string_view word) {
    if (sql.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = sql[at + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    return true;
  };
  return starts("SELECT") || starts("WITH");
}

// Opens `file`; errors name `path`, the setting as given.
Result<sqlite3*> open_connection(const std::string& file, const std::string& path) {
  sqlite3* connection = nullptr;
  // Each connection is used by one thread at a time (see Connection), so SQLite's own mutex
  // would only add cost.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(file.c_str(), &connection, flags, nullptr);
  if (code != SQLITE_OK) {
    std::string message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
    int extended = connection != nullptr ? sqlite3_extended_errcode(connection) : code;
    sqlite3_close_v2(connection);
    return std::unexpected(Error{"open database " + path + ": " + message, extended});
  }
  sqlite3_extended_result_codes(connection, 1);
  sqlite3_busy_timeout(connection, Database::busy_timeout_ms);
  return connection;
}

}  // namespace

Database::Database(std::unique_ptr<Connection> writer, std::vector<std::unique_ptr<Connection>> readers,
                   std::string path, Logger logger)
    : writer_(std::move(writer)), path_(std::move(path)), logger_(std::move(logger)), readers_(std::move(readers)) {
  for (auto& reader : readers_) idle_readers_.push_back(reader.get());
}

Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::open(const std::string& path, Logger logger) {
  // SQLite would create a missing file with the process umask (usually world-readable); the
  // database holds the console's records, so it is created owner-only first. SQLite gives its
  // journal and WAL files the database file's mode. Made and opened where the path leads
  // through symbolic links, the file whose lock the console holds: an exclusive create never
  // follows a link, and would leave a file not made yet behind one to SQLite and the umask.
  const std::string file = is_file_path(path) ? vumo::core::lockfile::reached_file(path) : path;
  if (is_file_path(path)) {
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) ::close(descriptor);
  }
  auto opened = open_connection(file, path);
  if (!opened) return std::unexpected(opened.error());
  auto writer = std::make_unique<Connection>(*opened);

  std::vector<std::unique_ptr<Connection>> readers;
  if (is_file_path(path)) {
    // The switch is stored in the file, so a database of an earlier version becomes a
    // write-ahead-log database on its first open and keeps its rows. FULL syncs the log on
    // every commit: a committed write survives a crash of the process and of the machine.
    std::string mode;
    char* message = nullptr;
    auto read_mode = [](void* out, int, char** values, char**) {
      if (values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
      return 0;
    };
    int code = sqlite3_exec(writer->handle(), "PRAGMA journal_mode=WAL", read_mode, &mode, &message);
    if (code == SQLITE_OK) code = sqlite3_exec(writer->handle(), "PRAGMA synchronous=FULL", nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
      Error error{"open database " + path + ": " + (message != nullptr ? message : sqlite3_errstr(code)),
                  sqlite3_extended_errcode(writer->handle())};
      sqlite3_free(message);
      return std::unexpected(error);
    }
    if (mode == "wal") {
      for (int i = 0; i < reader_count; ++i) {
        auto reader = open_connection(file, path);
        if (!reader) return std::unexpected(reader.error());
        readers.push_back(std::make_unique<Connection>(*reader));
        // A reader is for queries only; a write that reached one by mistake fails loudly
        // instead of escaping the writer's serialisation.
        sqlite3_exec(*reader, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
      }
    } else if (logger) {
      logger(LogLevel::warn, "database is not in write-ahead-log mode; reads share the writer",
             {{"journal_mode", mode}});
    }
  }
  return std::shared_ptr<Database>(new Database(std::move(writer), std::move(readers), path, std::move(logger)));
}

void Database::log(LogLevel level, const std::string& message, const LogAttributes& attributes) const {
  if (logger_) logger_(level, message, attributes);
}

namespace {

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

Error failure(sqlite3* connection, std::string_view context, int code) {
  return Error{std::string(context) + ": " + sqlite3_errmsg(connection), code};
}

}  // namespace

Connection* Database::take_reader() {
  std::unique_lock lock(readers_mutex_);
  reader_returned_.wait(lock, [&] { return !idle_readers_.empty(); });
  Connection* reader = idle_readers_.back();
  idle_readers_.pop_back();
  return reader;
}

void Database::give_back(Connection* reader) {
  {
    std::lock_guard lock(readers_mutex_);
    idle_readers_.push_back(reader);
  }
  reader_returned_.notify_one();
}

Result<std::int64_t> Database::execute(std::string_view sql, const std::vector<Value>& parameters,
                                       const std::function<void(const Row&)>& on_row) {
  const bool on_reader =
      !readers_.empty() && writing_on != this && reading_on != this && looks_like_query(sql);
  if (on_reader) {
    Connection* reader = take_reader();
    struct Return {
      Database* database;
      Connection* reader;
      ~Return() { database->give_back(reader); }
    } give_back_on_exit{this, reader};
    Flag reading(reading_on, this);
    auto result = run(*reader, sql, parameters, on_row);
    // Only a statement that would write is refused on a reader, before it touched anything.
    if (result || (result.error().code & 0xff) != SQLITE_READONLY) return result;
  }
  std::lock_guard lock(writer_mutex_);
  return run(*writer_, sql, parameters, on_row);
}

Result<std::int64_t> Database::run(Connection& connection, std::string_view sql, const std::vector<Value>& parameters,
                                   const std::function<void(const Row&)>& on_row) {
  const auto started = std::chrono::steady_clock::now();
  std::int64_t rows = 0;
  auto finish = [&](Result<std::int64_t> result) -> Result<std::int64_t> {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const double milliseconds = std::chrono::duration<double, std::milli>(elapsed).count();
    if (!result) {
      if ((result.error().code & 0xff) != SQLITE_READONLY || &connection == writer_.get()) {
        log(LogLevel::warn, "database statement failed",
            {{"error", result.error().message}, {"sql", std::string(sql)},
             {"elapsed_ms", three_decimals(milliseconds)}});
      }
    } else if (elapsed > slow_statement) {
      log(LogLevel::warn, "slow database statement",
          {{"sql", std::string(sql)}, {"elapsed_ms", three_decimals(milliseconds)},
           {"rows", std::to_string(*result)}});
    }
    return result;
  };

  sqlite3* handle = connection.handle();
  Connection::Lease lease;
  int code = connection.prepare(sql, lease);
  struct Release {
    Connection& connection;
    Connection::Lease& lease;
    ~Release() { connection.release(lease); }
  } release{connection, lease};
  if (code != SQLITE_OK) return finish(std::unexpected(failure(handle, "prepare statement", sqlite3_extended_errcode(handle))));
  sqlite3_stmt* statement = lease.statement;
  if (statement == nullptr) return finish(0);  // a text of only whitespace or comments
  if (&connection != writer_.get() && sqlite3_stmt_readonly(statement) == 0) {
    return std::unexpected(Error{"statement writes", SQLITE_READONLY});
  }
  if (static_cast<int>(parameters.size()) != sqlite3_bind_parameter_count(statement)) {
    return finish(std::unexpected(Error{"prepare statement: " + std::to_string(parameters.size()) +
                                            " parameters given for " +
                                            std::to_string(sqlite3_bind_parameter_count(statement)) +
                                            " placeholders",
                                        SQLITE_RANGE}));
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    code = bind(statement, static_cast<int>(i + 1), parameters[i]);
    if (code != SQLITE_OK) return finish(std::unexpected(failure(handle, "bind parameter", code)));
  }
  while (true) {
    code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
      ++rows;
      if (on_row) on_row(Row(statement));
      continue;
    }
    if (code == SQLITE_DONE) break;
    return finish(std::unexpected(failure(handle, "execute statement", sqlite3_extended_errcode(handle))));
  }
  const bool is_read = sqlite3_stmt_readonly(statement) != 0;
  return finish(is_read ? rows : static_cast<std::int64_t>(sqlite3_changes64(handle)));
}

Result<void> Database::transaction(const std::function<Result<void>()>& work) {
  std::lock_guard lock(writer_mutex_);
  Flag writing(writing_on, this);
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

namespace {

// A file path as the path of a "file:" URI: absolute (a relative "//x" would read as an
// authority), every byte but the unreserved ones and "/" escaped, so that no "?" or "#" in the
// path is taken for the URI's parameters.
std::string uri_path(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  std::string out;
  for (const unsigned char c : failed ? path : absolute.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

namespace {

// A read-only connection to the existing database at `path`, opened the way start-up's checks
// read it: before anything migrates or writes it, never creating it, its write-ahead log read
// and left as it is (a reader may rebuild the shared-memory index beside it).
class AsItLies {
 public:
  static Result<AsItLies> open(const std::string& path) {
    // Without a log beside it the whole content is in the file, which is then read as it lies:
    // a read-only connection would make an empty log for a write-ahead-log database closed
    // cleanly (and leave it), and would refuse a database of rollback journals that a writer
    // killed mid-transaction left with a hot journal, which it cannot play back.
    // The log lies beside the file the path reaches through symbolic links, not beside a link.
    const std::string file = vumo::core::lockfile::reached_file(path);
    std::string name = file;
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    std::error_code missing;
    if (!std::filesystem::exists(file + "-wal", missing)) {
      name = "file://" + uri_path(file) + "?immutable=1";
      flags |= SQLITE_OPEN_URI;
    }
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    AsItLies connection(path, handle);
    if (opened != SQLITE_OK) return std::unexpected(connection.failure(opened));
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, Database::busy_timeout_ms);
    // The last connection to close a write-ahead-log database would otherwise fold the log into
    // the file.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return connection;
  }

  AsItLies(AsItLies&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  AsItLies(const AsItLies&) = delete;
  ~AsItLies() { sqlite3_close_v2(handle_); }

  // Runs `sql`, calling `on_row` for each row.
  Result<void> each_row(const char* sql, const std::function<void(const Row&)>& on_row) {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(handle_, sql, -1, &statement, nullptr);
    while (code == SQLITE_OK) {
      code = sqlite3_step(statement);
      if (code == SQLITE_ROW) {
        on_row(Row(statement));
        code = SQLITE_OK;
      }
    }
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE) return std::unexpected(failure(code));
    return {};
  }

  // The names of the columns of `table`; none when there is no such table (a database of an
  // earlier version).
  Result<std::set<std::string>> columns_of(const std::string& table) {
    std::set<std::string> columns;
    const std::string sql = "SELECT name FROM pragma_table_info('" + table + "')";
    auto read = each_row(sql.c_str(), [&](const Row& row) { columns.insert(row.text(0)); });
    if (!read) return std::unexpected(read.error());
    return columns;
  }

 private:
  AsItLies(std::string path, sqlite3* handle) : path_(std::move(path)), handle_(handle) {}

  Error failure(int code) const {
    const std::string message = handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(code);
    const int extended = handle_ != nullptr ? sqlite3_extended_errcode(handle_) : code;
    return Error{"read database " + path_ + ": " + message, extended};
  }

  std::string path_;
  sqlite3* handle_;
};

bool exists(const std::string& path) {
  std::error_code missing;
  return is_file_path(path) && std::filesystem::exists(path, missing);
}

}  // namespace

Result<std::vector<StoredEmail>> read_stored_emails(const std::string& path) {
  if (!exists(path)) return std::vector<StoredEmail>{};
  auto connection = AsItLies::open(path);
  if (!connection) return std::unexpected(connection.error());
  // A database of an earlier version may lack the table or the column: nothing to read then.
  const auto columns = connection->columns_of("users");
  if (!columns) return std::unexpected(columns.error());
  std::vector<StoredEmail> stored;
  if (!columns->contains("encrypted_email")) return stored;
  const char* sql =
      columns->contains("id")
          ? "SELECT `id`, `encrypted_email` FROM `users` WHERE length(`encrypted_email`) > 0 ORDER BY rowid"
          : "SELECT rowid, `encrypted_email` FROM `users` WHERE length(`encrypted_email`) > 0 ORDER BY rowid";
  auto read = connection->each_row(sql, [&](const Row& row) { stored.push_back({row.text(0), row.bytes(1)}); });
  if (!read) return std::unexpected(read.error());
  return stored;
}

Result<StoredRecords> read_stored_records(const std::string& path) {
  StoredRecords records;
  if (!exists(path)) return records;
  auto connection = AsItLies::open(path);
  if (!connection) return std::unexpected(connection.error());
  for (const auto& [table, count] : {std::pair{"users", &records.users}, std::pair{"organisations", &records.organisations}}) {
    const auto columns = connection->columns_of(table);
    if (!columns) return std::unexpected(columns.error());
    if (columns->empty()) continue;
    const std::string sql = std::string("SELECT count(*) FROM `") + table + "`";
    auto read = connection->each_row(sql.c_str(), [&](const Row& row) { *count = row.integer(0); });
    if (!read) return std::unexpected(read.error());
  }
  return records;
}

Result<std::shared_ptr<Database>> open_and_migrate(const std::string& path, Logger logger) {
  auto database = Database::open(path, std::move(logger));
  if (!database) return database;
  if (auto migrated = migrate(**database); !migrated) return std::unexpected(migrated.error());
  return database;
}

}  // namespace zub::database
