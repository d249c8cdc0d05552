#pragma once

// A store that every input of a target starts from as it was: a copy of a store at rest, open
// once, with the store at rest attached as "pristine"; before each input, every table the last
// one changed is copied back from it.

#include <sqlcipher4/sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/slot.hpp"
#include "storage/connection.hpp"

namespace fuzz_store {

inline void exec(sqlite3* handle, const std::string& sql) {
  if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// `text` as an SQL string literal.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

struct WorkingStore {
  vumo::core::account::SharedSlot<vumo::core::storage::Connection> storage =
      vumo::core::account::make_slot<vumo::core::storage::Connection>();
  std::vector<std::string> tables;

  // `at_rest` is copied to `work` (replacing it); both open with `key`.
  WorkingStore(const std::filesystem::path& at_rest, const std::filesystem::path& work,
               const std::vector<std::uint8_t>& key) {
    std::filesystem::copy_file(at_rest, work, std::filesystem::copy_options::overwrite_existing);
    auto opened = vumo::core::storage::Connection::open(work.string(), key);
    if (!opened) std::abort();
    // Wiping every buffer the engine frees costs more than the rest of an input.
    exec(opened->handle(), "PRAGMA cipher_memory_security = OFF;");
    exec(opened->handle(), "ATTACH DATABASE " + quoted(at_rest.string()) + " AS pristine KEY " +
                               quoted(std::string(key.begin(), key.end())) + ";");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(opened->handle(), "SELECT name FROM pristine.sqlite_master WHERE type = 'table';", -1,
                           &statement, nullptr) != SQLITE_OK) {
      std::abort();
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    storage->store(std::make_shared<vumo::core::storage::Connection>(std::move(*opened)));
  }

  // Rewriting a table re-encrypts its pages; only the few an input changed are rewritten, and
  // nothing at all is read again after an input that changed no row (most inputs stop early).
  void reset() {
    sqlite3* handle = storage->load()->handle();
    if (sqlite3_total_changes64(handle) == changes_after_reset) return;
    std::string sql = "BEGIN IMMEDIATE;";
    for (const auto& table : tables) {
      const std::string main = "main.\"" + table + "\"", pristine = "pristine.\"" + table + "\"";
      sql += "DELETE FROM " + main + " WHERE (SELECT EXISTS (SELECT * FROM " + main + " EXCEPT SELECT * FROM " +
             pristine + ") OR EXISTS (SELECT * FROM " + pristine + " EXCEPT SELECT * FROM " + main + "));";
      sql += "INSERT INTO " + main + " SELECT * FROM " + pristine + " WHERE NOT EXISTS (SELECT * FROM " + main + ");";
    }
    exec(handle, sql + "COMMIT;");
    changes_after_reset = sqlite3_total_changes64(handle);
  }

 private:
  sqlite3_int64 changes_after_reset = -1;
};

}  // namespace fuzz_store
