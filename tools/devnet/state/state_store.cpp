/*
 * Turns each change into one SQLite statement and reads the tables back into memory when the
 * network starts. Opening decides first, from the header mark and the table layout, whether the
 * file may be touched; only then is it marked and its tables created. One table description drives
 * both the creating and the recognising, so the two agree. Everything runs on one connection under
 * one mutex: the public methods lock it, and the shared statement writer relies on its caller
 * having done so.
 */
#include "state/state_store.hpp"

#include <fcntl.h>
#include <sqlcipher4/sqlite3.h>
#include <unistd.h>

#include <iostream>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

namespace vumo::devnet {
namespace {

// The file's mark in its header, so that a file some other program made is never taken
// for the devnet's own and changed ("VmDn").
constexpr std::int32_t kApplicationId = 0x566D446E;

// The tables and their columns (name, declared type, NOT NULL, position in the primary key).
struct Column {
  std::string_view name, type;
  bool not_null;
  int primary_key;
};
struct Table {
  std::string_view name;
  std::initializer_list<Column> columns;
};
// A column changed here does not reach tables that already exist, because they are created with IF
// NOT EXISTS; an unmarked file with the old columns is then refused. The seq columns are INTEGER
// PRIMARY KEY, so SQLite numbers the rows itself when an insert leaves seq out.
const std::initializer_list<Table> kTables = {
    {"operations", {{"seq", "INTEGER", false, 1}, {"address", "BLOB", true, 0}, {"operation", "BLOB", true, 0}}},
    {"backups", {{"holder", "TEXT", false, 1}, {"key", "BLOB", true, 0}, {"credentials", "TEXT", true, 0}}},
    {"objects", {{"id", "TEXT", false, 1}, {"bytes", "BLOB", true, 0}}},
    {"messages",
     {{"seq", "INTEGER", false, 1},
      {"recipient", "BLOB", true, 0},
      {"timestamp", "INTEGER", true, 0},
      {"frame", "BLOB", true, 0}}},
    {"closed_inboxes", {{"inbox", "BLOB", false, 1}}},
    {"secrets", {{"name", "TEXT", false, 1}, {"value", "BLOB", true, 0}}},
};

// WAL with synchronous NORMAL: a commit survives the process ending at any moment; a power
// loss may undo the last commits but never damages the file.
std::string schema() {
  // journal_mode stays with the file, but synchronous belongs to the connection, so this has to
  // run at every open.
  std::string sql = "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n";
  for (const Table& table : kTables) {
    sql += "CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " (";
    bool first = true;
    for (const Column& column : table.columns) {
      if (!first) sql += ", ";
      first = false;
      sql += std::string(column.name) + " " + std::string(column.type);
      // Written beside the column, which allows one key column per table. For secrets the result
      // is "CREATE TABLE IF NOT EXISTS secrets (name TEXT PRIMARY KEY, value BLOB NOT NULL);".
      if (column.primary_key != 0) sql += " PRIMARY KEY";
      if (column.not_null) sql += " NOT NULL";
    }
    sql += ");\n";
  }
  return sql;
}

// Ends the statement on every return path; sqlite3_close refuses to close a connection that still
// has open statements.
struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Call it straight after the failing call: the next call on the same connection may replace the
// message.
std::string failure(sqlite3* db, std::string_view what) { return std::string(what) + ": " + sqlite3_errmsg(db); }

// Copies the bytes, since SQLite's pointer is good only until the next step or finalize. An empty
// blob comes back as a null pointer with length 0, which gives an empty vector.
StateStore::Bytes blob(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
  return StateStore::Bytes(data, data + sqlite3_column_bytes(statement, column));
}

// Takes the length from SQLite instead of looking for a terminator, so zero bytes inside survive;
// load() also reads object contents this way.
std::string text(sqlite3_stmt* statement, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_blob(statement, column));
  return std::string(data == nullptr ? "" : data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Reads every row of `sql`, handing each to `row`.
template <class Row>
std::expected<void, std::string> each_row(sqlite3* db, std::string_view sql, Row row) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(failure(db, "cannot read the state"));
  }
  Statement statement(raw);
  for (;;) {
    const int stepped = sqlite3_step(raw);
    // The only successful end. Rows handed over before a later step fails are not taken back, so a
    // caller must drop what it collected on an error.
    if (stepped == SQLITE_DONE) return {};
    if (stepped != SQLITE_ROW) return std::unexpected(failure(db, "cannot read the state"));
    row(raw);
  }
}

// The one integer `sql` reads; the engine's words when it cannot.
std::expected<std::int64_t, std::string> number(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::unexpected(sqlite3_errmsg(db));
  Statement statement(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return std::unexpected(sqlite3_errmsg(db));
  return sqlite3_column_int64(raw, 0);
}

// Whether every table in the file is one of the devnet's, with its columns, and there is at
// least one: a file the devnet made before it marked its files. Only read, never changed.
std::expected<bool, std::string> holds_only_devnet_tables(sqlite3* db) {
  // `foreign` stays set once anything unknown is seen; `any` needs a devnet table itself, so a
  // file with pages but no tables is not accepted.
  bool any = false, foreign = false;
  auto read = each_row(db, "SELECT type, name, tbl_name FROM sqlite_schema", [&](sqlite3_stmt* row) {
    // For an index or a trigger tbl_name is the table it belongs to, so looking up the owner
    // covers those too.
    const std::string type = text(row, 0), name = text(row, 1), owner = text(row, 2);
    const Table* table = nullptr;
    for (const Table& known : kTables) {
      if (known.name == owner) table = &known;
    }
    if (table == nullptr) {
      foreign = true;
    } else if (type == "table") {
      any = any || name == owner;
      foreign = foreign || name != owner;
    } else {
      // The only other object a devnet table has is the index behind its text primary key.
      foreign = foreign || type != "index" || !name.starts_with("sqlite_autoindex_");
    }
  });
  if (!read) return std::unexpected(read.error());
  if (foreign || !any) return false;
  for (const Table& table : kTables) {
    std::vector<std::tuple<std::string, std::string, bool, int>> found;
    // "notnull" is quoted because it is also an SQL keyword. The name can be put into the text
    // directly, as it comes from kTables.
    const std::string sql = "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + std::string(table.name) + "')";
    read = each_row(db, sql, [&](sqlite3_stmt* row) {
      found.emplace_back(text(row, 0), text(row, 1), sqlite3_column_int(row, 2) != 0, sqlite3_column_int(row, 3));
    });
    if (!read) return std::unexpected(read.error());
    if (found.empty()) continue;  // not made yet: made with the others below
    std::vector<std::tuple<std::string, std::string, bool, int>> expected;
    for (const Column& column : table.columns) {
      expected.emplace_back(std::string(column.name), std::string(column.type), column.not_null, column.primary_key);
    }
    // Exact match, order of columns included: secrets must read as (name, TEXT, false, 1), (value,
    // BLOB, true, 0).
    if (found != expected) return false;
  }
  return true;
}

}  // namespace

// One value to bind, held as a view, so what it refers to must outlive the write() call. The
// constructors are implicit so that callers can pass a plain braced list.
struct StateStore::Value {
  std::variant<ByteView, std::string_view, std::int64_t> value;
  Value(ByteView bytes) : value(bytes) {}
  Value(std::string_view text) : value(text) {}
  Value(std::int64_t number) : value(number) {}
};

std::expected<std::unique_ptr<StateStore>, std::string> StateStore::open(const std::string& path) {
  // Created owner-only: the file holds the keys the network signs with.
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE: the file was created just above with its owner-only mode, and if that
  // failed this open reports it.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    std::string why = "cannot open the state file " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    // A failed open usually still returns a handle, which has to be closed; closing null does
    // nothing.
    sqlite3_close(db);
    return std::unexpected(why);
  }
  // From here the store owns the connection, so each early return below closes it.
  std::unique_ptr<StateStore> store(new StateStore(db));
  // Waits up to 5000 ms for a lock another connection holds before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);

  // Whose file it is, read before anything in it may change.
  const auto refused = [&](const std::string& why) {
    return std::unexpected("the state file " + path + " " + why + "; it is left as it is: move it away or give another --state-dir");
  };
  // Opening does not yet read the file, so one that is no database at all first fails here.
  const auto mark = number(db, "PRAGMA application_id");
  // When the mark could not be read its error is carried on, so one check covers both reads.
  const auto pages = mark ? number(db, "PRAGMA page_count") : mark;
  if (!pages) return refused("cannot be read: " + pages.error());
  if (*mark != kApplicationId) {
    // 0 is what SQLite reports for a file nobody marked; any other value is some program's own
    // mark.
    if (*mark != 0) return refused("belongs to another program");
    // No pages means an empty file, such as the one created above, with nothing in it to examine.
    if (*pages != 0) {
      const auto ours = holds_only_devnet_tables(db);
      if (!ours) return refused("cannot be read: " + ours.error());
      if (!*ours) return refused("was not made by the devnet");
    }
    // A new file, or one an earlier devnet made before files were marked.
    const std::string marking = "BEGIN IMMEDIATE; PRAGMA application_id = " + std::to_string(kApplicationId) + "; COMMIT;";
    char* error = nullptr;
    // Marked before the tables are made: a process ended between the two leaves a file that the
    // next open knows by its mark and completes.
    if (sqlite3_exec(db, marking.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string why = "the state file " + path + " cannot be marked as the devnet's: " + (error ? error : "unknown error");
      sqlite3_free(error);
      return std::unexpected(why);
    }
  }

  char* error = nullptr;
  if (sqlite3_exec(db, schema().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string why = "the state file " + path + " is not usable: " + (error ? error : "unknown error");
    sqlite3_free(error);
    return std::unexpected(why);
  }
  return store;
}

StateStore::~StateStore() { sqlite3_close(db_); }

std::expected<StateStore::Contents, std::string> StateStore::load() {
  std::lock_guard lock(mutex_);
  Contents contents;
  std::expected<void, std::string> read =
      each_row(db_, "SELECT address, operation FROM operations ORDER BY seq", [&](sqlite3_stmt* row) {
        // Rows in seq order keep each address's operations in sequence even when addresses
        // alternate: A1, B1, A2 becomes A: [A1, A2] and B: [B1].
        contents.documents[blob(row, 0)].push_back(blob(row, 1));
      });
  if (read) {
    // Replacing a backup deletes its row and inserts a new one, so a replaced holder moves to the
    // end of this order.
    read = each_row(db_, "SELECT holder, key, credentials FROM backups ORDER BY rowid", [&](sqlite3_stmt* row) {
      Backup backup{text(row, 0), blob(row, 1), {}};
      // Parsed without exceptions: text that is not JSON gives a discarded value, which is no
      // array, and the backup loads with no credentials.
      const auto credentials = nlohmann::json::parse(text(row, 2), nullptr, false);
      if (credentials.is_array()) {
        for (const auto& credential : credentials) {
          if (credential.is_string()) backup.credentials.push_back(credential.get<std::string>());
        }
      }
      contents.backups.push_back(std::move(backup));
    });
  }
  if (read) {
    read = each_row(db_, "SELECT id, bytes FROM objects", [&](sqlite3_stmt* row) {
      contents.objects.emplace(text(row, 0), text(row, 1));
    });
  }
  if (read) {
    read = each_row(db_, "SELECT recipient, timestamp, frame FROM messages ORDER BY seq", [&](sqlite3_stmt* row) {
      contents.messages.push_back({blob(row, 0), sqlite3_column_int64(row, 1), blob(row, 2)});
    });
  }
  if (read) {
    read = each_row(db_, "SELECT inbox FROM closed_inboxes", [&](sqlite3_stmt* row) {
      contents.closed_inboxes.insert(blob(row, 0));
    });
  }
  if (!read) return std::unexpected(read.error());
  return contents;
}

// Three outcomes: an error, an empty optional when there is no such name, or the value. secret()
// makes a new secret only for the second, so a failed read never replaces a key.
std::expected<std::optional<StateStore::Bytes>, std::string> StateStore::read_secret(std::string_view name) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM secrets WHERE name = ?1", -1, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(failure(db_, "cannot read the state"));
  }
  Statement statement(raw);
  sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const int stepped = sqlite3_step(raw);
  if (stepped == SQLITE_DONE) return std::optional<Bytes>();
  if (stepped != SQLITE_ROW) return std::unexpected(failure(db_, "cannot read the state"));
  return std::optional<Bytes>(blob(raw, 0));
}

std::expected<void, std::string> StateStore::write_secret(std::string_view name, ByteView value) {
  std::lock_guard lock(mutex_);
  // A plain INSERT, so a name that already exists is an error and its value stays.
  return write("INSERT INTO secrets (name, value) VALUES (?1, ?2)", {name, value});
}

// The caller holds mutex_. No transaction is opened here, so the statement commits by itself, and
// success means the change is in the file.
std::expected<void, std::string> StateStore::write(std::string_view sql, std::initializer_list<Value> values) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(failure(db_, "cannot write the state"));
  }
  Statement statement(raw);
  int position = 0;
  for (const Value& value : values) {
    // SQLite numbers parameters from 1.
    ++position;
    if (const auto* bytes = std::get_if<ByteView>(&value.value)) {
      // An empty blob stays a blob, not NULL.
      static const std::uint8_t kNothing = 0;
      // SQLite binds a null pointer as NULL, which a NOT NULL column refuses, and an empty span
      // may well have a null data().
      sqlite3_bind_blob64(raw, position, bytes->empty() ? &kNothing : bytes->data(), bytes->size(), SQLITE_TRANSIENT);
    } else if (const auto* words = std::get_if<std::string_view>(&value.value)) {
      sqlite3_bind_text64(raw, position, words->data(), words->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      sqlite3_bind_int64(raw, position, std::get<std::int64_t>(value.value));
    }
  }
  if (sqlite3_step(raw) != SQLITE_DONE) return std::unexpected(failure(db_, "cannot write the state"));
  return {};
}

// Passes the outcome through unchanged, so the caller still learns of the failure it prints.
std::expected<void, std::string> StateStore::report(std::string_view what, std::expected<void, std::string> outcome) {
  if (!outcome) std::cerr << "vumo_devnet: " << what << " is not kept: " << outcome.error() << std::endl;
  return outcome;
}

std::expected<void, std::string> StateStore::keep_operation(ByteView address, ByteView operation) {
  std::lock_guard lock(mutex_);
  return report("an identity operation",
                write("INSERT INTO operations (address, operation) VALUES (?1, ?2)", {address, operation}));
}

std::expected<void, std::string> StateStore::keep_backup(const Backup& backup) {
  std::lock_guard lock(mutex_);
  // Stored as the text of a JSON array, the form load() parses back.
  const std::string credentials = nlohmann::json(backup.credentials).dump();
  // The conversions are spelled out because a std::string or a vector would need two implicit ones
  // to become a Value.
  return report("a backup",
                write("INSERT OR REPLACE INTO backups (holder, key, credentials) VALUES (?1, ?2, ?3)",
                      {std::string_view(backup.holder), ByteView(backup.key), std::string_view(credentials)}));
}

std::expected<void, std::string> StateStore::keep_object(std::string_view id_hex, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // Viewed as bytes so that it is bound as a blob and not as text.
  const ByteView content(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return report("an object", write("INSERT OR REPLACE INTO objects (id, bytes) VALUES (?1, ?2)", {id_hex, content}));
}

// The timestamp is stored but does not order anything here; load() goes by seq, the order of
// keeping.
std::expected<void, std::string> StateStore::keep_message(ByteView recipient, std::int64_t timestamp, ByteView frame) {
  std::lock_guard lock(mutex_);
  return report("a relay message", write("INSERT INTO messages (recipient, timestamp, frame) VALUES (?1, ?2, ?3)",
                                         {recipient, timestamp, frame}));
}

std::expected<void, std::string> StateStore::keep_inbox_closed(ByteView inbox, bool closed) {
  std::lock_guard lock(mutex_);
  // Repeating either change succeeds: closing a closed inbox is ignored, and opening one that is
  // not closed deletes no row.
  return report("an inbox's state", closed ? write("INSERT OR IGNORE INTO closed_inboxes (inbox) VALUES (?1)", {inbox})
                                           : write("DELETE FROM closed_inboxes WHERE inbox = ?1", {inbox}));
}

}  // namespace vumo::devnet
