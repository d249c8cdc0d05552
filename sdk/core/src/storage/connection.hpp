#pragma once

// An account's local store: one SQLCipher 4 file, keyed with the account's store key and kept
// at the current schema version.

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "error/sdk_error.hpp"

struct sqlite3;

namespace vumo::core::storage {

// Schema version this library writes and understands; a newer file is refused.
inline constexpr std::int64_t current_schema_version = 3;

// One open store file. The engine handle is opened in serialised mode, so every engine call
// takes the handle's own recursive mutex; a `Transaction` holds that same mutex from begin to
// commit or rollback, which makes the connection safe to share between the account's threads.
// Move-only; destroying an open connection closes it as `close` does.
class Connection {
 public:
  // Opens or creates the file at `path`, keys it with `key` (handed to SQLCipher as its
  // passphrase, unchanged), sets the pragmas and migrates it to `current_schema_version`.
  // An empty key is refused with `StorageCantOpen` before the file is touched: SQLCipher would
  // otherwise write a plaintext database holding the account's secret keys.
  static Result<Connection> open(std::string_view path, std::span<const std::uint8_t> key);

  // Whether the existing file at `path` opens with `key` as `open` keys it, found out without
  // changing the file or anything beside it: it is read as it lies (immutable: never created,
  // locked, migrated, nor a hot journal beside it played back). False when not one of its pages
  // authenticates under `key`: it was made with another key, or it is no store at all (random
  // bytes, zeros), which the file cannot tell apart. Whatever else keeps it from opening (no
  // file, no access, a damaged file, a plaintext database) is the engine's error, as `open`
  // would meet it.
  static Result<bool> opens_with_key(std::string_view path, std::span<const std::uint8_t> key);

  // Brings the schema to `current_schema_version` inside one exclusive transaction, so a
  // failed migration leaves the file at the version it had. Called by `open`.
  static Result<void> migrate(Connection& connection);

  // Closes the handle, waiting in 10 ms steps while statements of other threads are still
  // open on it. A failure other than busy is logged and the handle is given up.
  static void close(Connection connection);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The engine handle; null only for a moved-from or closed connection.
  sqlite3* handle() const noexcept { return handle_; }

  // From now on no transaction begins or commits on it unless it says so (see
  // `Transaction::begin`): its account is gone, and work of the account's still under way on
  // another thread (one the application held, in its log callback say) must leave the store as
  // it is once that thread is back. Any thread; never blocks.
  void seal() noexcept { sealed_.store(true); }
  bool sealed() const noexcept { return sealed_.load(); }

 private:
  explicit Connection(sqlite3* handle) noexcept : handle_(handle) {}
  void close_handle() noexcept;
  // Lets tests wrap a handle they opened themselves (to build stores of older versions).
  friend struct ConnectionTestAccess;

  sqlite3* handle_ = nullptr;
  std::atomic<bool> sealed_{false};
};

namespace connection {

// The connection settings `Connection::open` makes after keying, in order: synchronous
// NORMAL, the journal statement, temporary storage in memory and a 16 MiB page cache. A
// statement that finds the file locked by another connection is retried every 5 ms.
Result<void> apply_pragmas(Connection& connection);

// Maps an engine result code; on failure logs one warn line under
// "vumo_sdk::storage::connection" and writes the same line to standard output whatever the
// log level, then returns the mapped variant.
Result<void> check_status(Connection& connection, int code);
Result<void> check_status(sqlite3* handle, int code);

namespace testing {
// For fuzz targets and test harnesses only, never an account's store: commits stop waiting
// for the disk (synchronous OFF), so a power loss may lose or corrupt the file. A connection
// setting; the file itself does not change.
Result<void> skip_disk_sync(Connection& connection);
}  // namespace testing

}  // namespace connection

}  // namespace vumo::core::storage
