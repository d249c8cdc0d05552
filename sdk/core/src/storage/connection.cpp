#include "storage/connection.hpp"

#include <fcntl.h>
#include <sqlcipher4/sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "halt/halt.hpp"
#include "lockfile/lock_file.hpp"
#include "log/log.hpp"
#include "storage/busy_wait.hpp"
#include "storage/schema.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::storage {

namespace {

constexpr std::string_view log_target = "vumo_sdk::storage::connection";

// Statements of a migration that already exist at the given version are never rerun.
Result<void> run_migration(Connection& connection, std::int64_t number) {
  switch (number) {
    case 1: return schema::migration_1(connection);
    case 2: return schema::migration_2(connection);
    case 3: return schema::migration_3(connection);
    default: return fail(SdkErrorKind::StorageAbort);
  }
}

Result<std::int64_t> read_schema_version(Connection& connection) {
  auto prepared = statement::prepare(connection, "PRAGMA user_version;");
  if (!prepared) return fail(prepared.error());
  auto row = statement::step_row(*prepared);
  if (!row) return fail(row.error());
  if (!*row) return 0;
  auto version = statement::column_integer_optional(*prepared, 0);
  if (!version) return fail(version.error());
  return version->value_or(0);
}

// SQLite's own header opens a plaintext database, which no key made.
bool has_plaintext_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 16> header{};
  in.read(header.data(), header.size());
  return in.gcount() == static_cast<std::streamsize>(header.size()) &&
         std::memcmp(header.data(), "SQLite format 3", header.size()) == 0;  // the 16th byte is NUL
}

// Whether not one whole page of the keyed file authenticates. SQLCipher's own check reads each
// page raw and verifies its HMAC under the key, without parsing page 1: another key fails every
// page, a damaged file only the pages that were damaged. A row other than a page's failed HMAC
// or a cut-off last page (a read error) leaves the answer no.
bool no_page_authenticates(sqlite3* handle, const std::string& path) {
  int page_size = 0;
  const auto read_page_size = [](void* out, int columns, char** values, char**) {
    if (columns > 0 && values[0] != nullptr) *static_cast<int*>(out) = std::atoi(values[0]);
    return 0;
  };
  if (halt::within_pass([&] {
        return sqlite3_exec(handle, "PRAGMA cipher_page_size;", read_page_size, &page_size, nullptr);
      }) != SQLITE_OK ||
      page_size <= 0) {
    return false;
  }
  struct Rows {
    std::int64_t failed = 0;
    bool other = false;
  } rows;
  const auto count = [](void* out, int columns, char** values, char**) {
    auto& seen = *static_cast<Rows*>(out);
    const std::string_view row = columns > 0 && values[0] != nullptr ? values[0] : "";
    if (row.starts_with("HMAC verification failed for page ")) {
      ++seen.failed;
    } else if (!row.contains(" has an invalid size of ")) {
      seen.other = true;
    }
    return 0;
  };
  if (halt::within_pass([&] {
        return sqlite3_exec(handle, "PRAGMA cipher_integrity_check;", count, &rows, nullptr);
      }) != SQLITE_OK ||
      rows.other) {
    return false;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return false;
  std::int64_t pages = static_cast<std::int64_t>(size / static_cast<std::uintmax_t>(page_size));
  // The page holding SQLite's lock bytes (at 1 GiB) holds no content, and the check skips it.
  if (pages >= 0x40000000 / page_size + 1) --pages;
  return pages > 0 && rows.failed == pages;
}

// Whether a rollback journal with content lies beside the file.
bool has_journal(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path + "-journal", error);
  return !error && size > 0;
}

// The file as an SQLite URI that opens it immutable. A store left with a hot rollback journal
// (its writer killed mid-transaction) would otherwise either refuse a read-only open or, opened
// for writing, have the journal played back and deleted under whatever key is being tried.
// Immutable, SQLite never looks at the journal, takes no lock and writes nothing; reading the
// file as it lies is enough to tell the key, since every page authenticates on its own. The
// path is made absolute (a relative "//x" would read as an authority) and every byte outside
// the unreserved set is escaped, so '?', '#', '%' and the ':' of a name beginning with "file:"
// stay part of the name.
std::optional<std::string> immutable_uri(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : absolute.string()) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(hex[byte >> 4]);
      uri.push_back(hex[byte & 0xF]);
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

Result<bool> Connection::opens_with_key(std::string_view path, std::span<const std::uint8_t> key) {
  if (path.find('\0') != std::string_view::npos || path.empty()) return fail(SdkErrorKind::StorageCantOpen);
  if (key.empty() || key.size() > static_cast<std::size_t>(INT_MAX)) return fail(SdkErrorKind::StorageCantOpen);
  // The file the store's own open reaches, so that the journal looked for is the one beside it.
  const std::string path_text = lockfile::reached_file(std::string(path));
  const auto uri = immutable_uri(path_text);
  if (!uri) return fail(SdkErrorKind::StorageCantOpen);
  sqlite3* handle = nullptr;
  const int opened = halt::within_pass([&] {
    return sqlite3_open_v2(uri->c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  });
  Connection connection(handle);
  if (auto error = SdkError::from_sqlite_status(opened)) return fail(std::move(*error));
  if (handle == nullptr) return fail(SdkErrorKind::StorageNoMem);
  const int key_set =
      halt::within_pass([&] { return sqlite3_key(handle, key.data(), static_cast<int>(key.size())); });
  if (auto error = SdkError::from_sqlite_status(key_set)) return fail(std::move(*error));
  // Reading the schema decrypts and authenticates page 1. The expected failure is not printed
  // as `check_status` would: telling it is the caller's part.
  const int read = halt::within_pass(
      [&] { return sqlite3_exec(handle, "SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr); });
  auto error = SdkError::from_sqlite_status(read);
  if (!error) return true;
  // Page 1 authenticated (another key fails it as "not a database"), but what it describes did
  // not read: a writer killed mid-transaction leaves the file half-changed beside the journal
  // that undoes it, which `open` plays back first. The key is the store's.
  if (*error != SdkErrorKind::StorageNotADB && has_journal(path_text)) return true;
  if (*error != SdkErrorKind::StorageNotADB || has_plaintext_header(path_text) ||
      !no_page_authenticates(handle, path_text)) {
    return fail(std::move(*error));
  }
  return false;
}

Result<Connection> Connection::open(std::string_view path, std::span<const std::uint8_t> key) {
  log::write(log::Level::Debug, log_target, "storage: opening db");
  if (path.find('\0') != std::string_view::npos || path.empty()) return fail(SdkErrorKind::StorageCantOpen);
  if (key.empty() || key.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(SdkErrorKind::StorageCantOpen);
  }

  // The file reached through symbolic links, as the store's lock names it: the one locked is the
  // one opened. A link to a file not made yet matters most: an exclusive create never follows a
  // link, so the store would be left to SQLite to make with the umask.
  const std::string path_text = lockfile::reached_file(std::string(path));
  // SQLite would create a missing store with the process umask (usually world-readable), and
  // gives its journals the store's mode; the store is the account's whole state, so it is made
  // owner-only before SQLite opens it.
  if (path_text != ":memory:") {
    const int descriptor = ::open(path_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) ::close(descriptor);
  }
  // The engine reads a name beginning with "file:" as a URI whatever the open's flags say (its
  // build turns URIs on), which would put the store elsewhere, or in memory, beside a lock on a
  // file of that name. With "./" before it the name is the file's, the one locked and made
  // owner-only above.
  const std::string engine_name = path_text.starts_with("file:") ? "./" + path_text : path_text;
  sqlite3* handle = nullptr;
  const int opened = halt::within_pass([&] {
    return sqlite3_open_v2(engine_name.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  });
  // Owned from here on, so every failure below closes the handle.
  Connection connection(handle);
  if (auto error = SdkError::from_sqlite_status(opened)) return fail(std::move(*error));
  if (handle == nullptr) return fail(SdkErrorKind::StorageNoMem);

  log::write(log::Level::Debug, log_target, "storage: setting encryption key");
  const int key_set =
      halt::within_pass([&] { return sqlite3_key(handle, key.data(), static_cast<int>(key.size())); });
  if (auto keyed = connection::check_status(connection, key_set); !keyed) {
    return fail(keyed.error());
  }

  log::write(log::Level::Debug, log_target, "storage: setting pragmas");
  if (auto set = connection::apply_pragmas(connection); !set) return fail(set.error());

  log::write(log::Level::Debug, log_target, "storage: running migrations");
  if (auto migrated = migrate(connection); !migrated) return fail(migrated.error());
  return connection;
}

Result<void> Connection::migrate(Connection& connection) {
  return Transaction::run(connection, [](Connection& inside) -> Result<void> {
    auto version = read_schema_version(inside);
    if (!version) return fail(version.error());
    const std::int64_t current = *version;
    if (current == current_schema_version) return {};
    if (current < 0 || current > current_schema_version) {
      log::write(log::Level::Warn, log_target,
                 "storage: current schema version (" + std::to_string(current) +
                     ") is greater than is supported by this library (" +
                     std::to_string(current_schema_version) + ")");
      return fail(SdkErrorKind::StorageAbort);
    }
    if (log::enabled(log::Level::Info)) {
      log::write(log::Level::Info, log_target,
                 "storage: migrating from schema version " + std::to_string(current) + " to " +
                     std::to_string(current_schema_version));
    }
    for (std::int64_t number = current + 1; number <= current_schema_version; ++number) {
      if (auto migrated = run_migration(inside, number); !migrated) return migrated;
    }
    return statement::execute(inside,
                              "PRAGMA user_version = " + std::to_string(current_schema_version) + ";");
  });
}

void Connection::close(Connection connection) { connection.close_handle(); }

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), sealed_(other.sealed_.load()) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close_handle();
    handle_ = std::exchange(other.handle_, nullptr);
    sealed_.store(other.sealed_.load());
  }
  return *this;
}

Connection::~Connection() { close_handle(); }

void Connection::close_handle() noexcept {
  sqlite3* handle = std::exchange(handle_, nullptr);
  if (handle == nullptr) return;
  for (;;) {
    const int code = halt::within_pass([&] { return sqlite3_close(handle); });
    if (code != SQLITE_BUSY) {
      if (auto error = SdkError::from_sqlite_status(code); error && log::enabled(log::Level::Warn)) {
        log::write(log::Level::Warn, log_target, "storage: close failed with " + error->text());
      }
      return;
    }
    // Statements of other threads are still open on the handle; they finish on their own. Not
    // waited for by the process's exit, which may have begun inside one of them; the process
    // takes the handle.
    if (halt::on_exiting_thread()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace connection {

Result<void> apply_pragmas(Connection& connection) {
  // "wal2" is not a mode this engine knows, so it answers with the current mode and the store
  // keeps its rollback journal; the statement stays as written so the file behaves as before.
  // The page cache holds an account's working set: every page read from the file is
  // authenticated and decrypted, so with the engine's 2000 KiB default a scan of a larger table
  // costs several times the same scan of a plain file; with pages kept it costs about the same.
  // A connection setting only; the file format does not change.
  for (std::string_view pragma : {"PRAGMA synchronous = normal;", "PRAGMA journal_mode = wal2;",
                                  "PRAGMA temp_store = memory;", "PRAGMA cache_size = -16384;"}) {
    if (auto set = detail::execute_waiting_while_busy(connection, pragma); !set) return set;
  }
  return {};
}

Result<void> check_status(sqlite3* handle, int code) {
  auto error = SdkError::from_sqlite_status(code);
  if (!error) return {};
  const char* message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  std::string line = "sqlite error: status -> " + std::to_string(code) + " message: " + (message ? message : "");
  log::write(log::Level::Warn, log_target, line);
  // Printed whatever the log level, so an application without a sink still sees store faults.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return fail(std::move(*error));
}

Result<void> check_status(Connection& connection, int code) { return check_status(connection.handle(), code); }

namespace testing {

Result<void> skip_disk_sync(Connection& connection) {
  return detail::execute_waiting_while_busy(connection, "PRAGMA synchronous = off;");
}

}  // namespace testing

}  // namespace connection

}  // namespace vumo::core::storage
