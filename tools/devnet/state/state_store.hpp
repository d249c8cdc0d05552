#pragma once

// The local network's state in one SQLite file, so that a network started again on the same
// file continues where the last one stopped: identity documents, backups, objects, the relay's
// stored messages and closed inboxes, and the keys it signs with. Every change is one
// transaction of its own, so a process ended at any moment leaves the file as it was before
// or after that change, never between.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace vumo::devnet {

class StateStore {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using ByteView = std::span<const std::uint8_t>;

  struct Backup {
    std::string holder;
    Bytes key;
    std::vector<std::string> credentials;  // JSON
  };
  struct Message {
    Bytes recipient;
    std::int64_t timestamp = 0;
    Bytes frame;
  };
  // Everything kept, each list in the order it was kept.
  struct Contents {
    std::map<Bytes, std::vector<Bytes>> documents;  // address -> operations in sequence
    std::vector<Backup> backups;
    std::map<std::string, std::string> objects;  // lowercase hex id -> bytes
    std::vector<Message> messages;
    std::set<Bytes> closed_inboxes;
  };

  // Opens or creates the file (owner-only when created); the text says why it could not. A
  // file is taken only when the devnet made it: it carries the devnet's mark, or it is new, or
  // it holds nothing but the devnet's tables (made before files were marked; marked now).
  // Any other file is refused before anything in it changes.
  static std::expected<std::unique_ptr<StateStore>, std::string> open(const std::string& path);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  std::expected<Contents, std::string> load();

  // The secret kept under `name`, made by `make` and kept on first use.
  template <class Make>
  std::expected<Bytes, std::string> secret(std::string_view name, Make make) {
    auto found = read_secret(name);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
    Bytes made = make();
    if (auto kept = write_secret(name, made); !kept) return std::unexpected(kept.error());
    return made;
  }

  // Each change, kept before it returns; the text says why it could not, and a line on
  // standard error tells the operator. The request that made the change must then fail: its
  // sender would otherwise count on what a restart loses.
  using Kept = std::expected<void, std::string>;
  [[nodiscard]] Kept keep_operation(ByteView address, ByteView operation);
  [[nodiscard]] Kept keep_backup(const Backup& backup);
  [[nodiscard]] Kept keep_object(std::string_view id_hex, std::string_view bytes);
  [[nodiscard]] Kept keep_message(ByteView recipient, std::int64_t timestamp, ByteView frame);
  [[nodiscard]] Kept keep_inbox_closed(ByteView inbox, bool closed);

 private:
  explicit StateStore(sqlite3* db) : db_(db) {}
  std::expected<std::optional<Bytes>, std::string> read_secret(std::string_view name);
  std::expected<void, std::string> write_secret(std::string_view name, ByteView value);
  // Runs one statement with the values bound to ?1, ?2, ... in order.
  struct Value;
  std::expected<void, std::string> write(std::string_view sql, std::initializer_list<Value> values);
  Kept report(std::string_view what, Kept outcome);

  std::mutex mutex_;  // one writer at a time on db_
  sqlite3* db_;       // guarded by mutex_
};

}  // namespace vumo::devnet
