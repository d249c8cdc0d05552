#pragma once

// An account's store for the targets that run every input against the same stored state: a
// copy of a store at rest, opened once, with the original attached as "pristine"; before each
// input, every table the last one changed is copied back from it. Commits do not wait for the
// disk: a fuzz run needs no durability, and a sync per commit would be most of its time.

#include <sqlcipher4/sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/slot.hpp"
#include "process_directory.hpp"
#include "storage/connection.hpp"

namespace fuzz_store {

namespace detail {

// A failure names its cause before the target stops: the input that shows it is usually the one
// before the input libFuzzer reports.
inline void exec(sqlite3* handle, const std::string& sql) {
  if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "fuzz store: %s (%s a transaction)\n", sqlite3_errmsg(handle),
                 sqlite3_get_autocommit(handle) ? "outside" : "inside");
    std::abort();
  }
}

// `text` as an SQL string literal.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace detail

class WorkingStore {
 public:
  // Copies the store at rest `at_rest` (keyed with `key`) to `work` and opens the copy.
  WorkingStore(const std::filesystem::path& at_rest, const std::filesystem::path& work,
               const std::vector<std::uint8_t>& key) {
    using vumo::core::storage::Connection;
    std::filesystem::copy_file(at_rest, work, std::filesystem::copy_options::overwrite_existing);
    auto opened = Connection::open(work.string(), key);
    if (!opened) std::abort();
    if (!vumo::core::storage::connection::testing::skip_disk_sync(*opened)) std::abort();
    // Wiping every buffer the engine frees costs more than the rest of an input.
    detail::exec(opened->handle(), "PRAGMA cipher_memory_security = OFF;");
    detail::exec(opened->handle(), "ATTACH DATABASE " + detail::quoted(at_rest.string()) + " AS pristine KEY " +
                                       detail::quoted(std::string(key.begin(), key.end())) + ";");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(opened->handle(), "SELECT name FROM pristine.sqlite_master WHERE type = 'table';", -1,
                           &statement, nullptr) != SQLITE_OK) {
      std::abort();
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      tables_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    storage->store(std::make_shared<Connection>(std::move(*opened)));
  }

  // Rewriting a table re-encrypts its pages; only the few an input changed are rewritten, and
  // nothing at all is read again after an input that changed no row (most inputs stop early).
  void reset() {
    sqlite3* handle = storage->load()->handle();
    if (sqlite3_total_changes64(handle) == changes_after_reset_) return;
    std::string sql = "BEGIN IMMEDIATE;";
    for (const auto& table : tables_) {
      const std::string main = "main.\"" + table + "\"", pristine = "pristine.\"" + table + "\"";
      sql += "DELETE FROM " + main + " WHERE (SELECT EXISTS (SELECT * FROM " + main + " EXCEPT SELECT * FROM " +
             pristine + ") OR EXISTS (SELECT * FROM " + pristine + " EXCEPT SELECT * FROM " + main + "));";
      sql += "INSERT INTO " + main + " SELECT * FROM " + pristine + " WHERE NOT EXISTS (SELECT * FROM " + main + ");";
    }
    detail::exec(handle, sql + "COMMIT;");
    changes_after_reset_ = sqlite3_total_changes64(handle);
  }

  vumo::core::account::SharedSlot<vumo::core::storage::Connection> storage =
      vumo::core::account::make_slot<vumo::core::storage::Connection>();

 private:
  std::vector<std::string> tables_;
  sqlite3_int64 changes_after_reset_ = -1;
};

}  // namespace fuzz_store
