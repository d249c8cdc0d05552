#pragma once

// Real store files in a fresh temporary directory, a captured log, and stores built at an
// older schema version the way an older library left them.

#include <gtest/gtest.h>
#include <sqlcipher4/sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "storage/connection.hpp"
#include "storage/schema.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage {

struct ConnectionTestAccess {
  static Connection adopt(sqlite3* handle) { return Connection(handle); }
};

}  // namespace vumo::core::storage

namespace storage_test {

using vumo::core::storage::Connection;
using Bytes = std::vector<std::uint8_t>;

inline Bytes store_key() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vumo-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct LogLine {
  vumo::core::log::Level level;
  std::string target;
  std::string message;
  // Whether a store the capture watches was held, by any thread, as the line reached the sink.
  bool store_held = false;
};

// Whether a thread other than the caller's could take the store's lock now: a line the library
// logs while holding it hands the application a thread that the account's others wait on.
inline bool store_held_elsewhere(sqlite3_mutex* lock) {
  return std::async(std::launch::async, [lock] {
           if (sqlite3_mutex_try(lock) != SQLITE_OK) return true;
           sqlite3_mutex_leave(lock);
           return false;
         }).get();
}

// Installs a sink for the life of the object; the log sink is process-wide.
class LogCapture {
 public:
  explicit LogCapture(vumo::core::log::Level level = vumo::core::log::Level::Trace) {
    vumo::core::log::reset_for_tests();
    vumo::core::log::install_sink(
        [this](vumo::core::log::Level line_level, std::string_view target, std::string_view message) {
          std::vector<sqlite3_mutex*> watched;
          {
            std::lock_guard lock(mutex_);
            watched = watched_;
          }
          const bool held = std::ranges::any_of(watched, store_held_elsewhere);
          std::lock_guard lock(mutex_);
          lines_.push_back({line_level, std::string(target), std::string(message), held});
        },
        level);
  }
  ~LogCapture() { vumo::core::log::reset_for_tests(); }

  // From now on every line notes whether this store was held as it was written.
  void watch(const Connection& store) {
    std::lock_guard lock(mutex_);
    watched_.push_back(sqlite3_db_mutex(store.handle()));
  }
  // The messages of the lines written while a watched store was held.
  std::vector<std::string> written_while_held() const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.store_held) found.push_back(line.message);
    }
    return found;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> found;
    for (const auto& line : lines()) found.push_back(line.message);
    return found;
  }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages_at(vumo::core::log::Level level) const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.level == level) found.push_back(line.message);
    }
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::vector<sqlite3_mutex*> watched_;
};

// A fresh store file in its own directory, opened as the library opens it, for each test.
class OpenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_.file("store.db"), store_key());
    ASSERT_TRUE(opened) << opened.error();
    connection_.emplace(std::move(*opened));
  }
  Connection& connection() { return *connection_; }

  TempDir dir_;
  std::optional<Connection> connection_;
};

// Runs the check with the failure's console line swallowed.
template <class Call>
auto quietly(Call call) {
  testing::internal::CaptureStdout();
  auto outcome = call();
  testing::internal::GetCapturedStdout();
  return outcome;
}

// A tokens row written directly, each address given by its bytes (rows of `addresses`).
inline void insert_token(Connection& connection, std::int64_t kind, const Bytes& to_address, const Bytes& from_address,
                         const Bytes& for_address, const Bytes& token) {
  using namespace vumo::core::storage;
  auto insert = statement::prepare(connection,
                                   "INSERT INTO tokens (kind, to_address, from_address, for_address, token) VALUES "
                                   "(?1, (SELECT id FROM addresses WHERE address = ?2), "
                                   "(SELECT id FROM addresses WHERE address = ?3), "
                                   "(SELECT id FROM addresses WHERE address = ?4), ?5);");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(statement::bind_integer(*insert, 1, kind));
  ASSERT_TRUE(statement::bind_blob(*insert, 2, to_address));
  ASSERT_TRUE(statement::bind_blob(*insert, 3, from_address));
  ASSERT_TRUE(statement::bind_blob(*insert, 4, for_address));
  ASSERT_TRUE(statement::bind_blob(*insert, 5, token));
  ASSERT_TRUE(statement::step(*insert));
}

// Engine handle opened and keyed as the library does, without pragmas or migrations.
inline Connection open_raw(const std::string& path, const Bytes& key) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_key(handle, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  return vumo::core::storage::ConnectionTestAccess::adopt(handle);
}

// A store as a library at `version` left it: migrations 1 to `version` and its user_version,
// then `extra_sql` (for example a row the older library wrote).
inline void build_store_at_version(const std::string& path, const Bytes& key, int version,
                                   const std::string& extra_sql = "") {
  using namespace vumo::core::storage;
  Connection connection = open_raw(path, key);
  ASSERT_TRUE(statement::execute(connection, "BEGIN EXCLUSIVE;"));
  if (version >= 1) {
    ASSERT_TRUE(schema::migration_1(connection));
  }
  if (version >= 2) {
    ASSERT_TRUE(schema::migration_2(connection));
  }
  if (version >= 3) {
    ASSERT_TRUE(schema::migration_3(connection));
  }
  ASSERT_TRUE(statement::execute(connection, "PRAGMA user_version = " + std::to_string(version) + ";"));
  if (!extra_sql.empty()) {
    ASSERT_TRUE(statement::execute(connection, extra_sql));
  }
  ASSERT_TRUE(statement::execute(connection, "COMMIT;"));
}

// Column 0 of the single row of `sql` as text, or "<none>".
inline std::string query_text(Connection& connection, const std::string& sql) {
  using namespace vumo::core::storage;
  auto prepared = statement::prepare(connection, sql);
  if (!prepared) return "<error " + prepared.error().name() + ">";
  auto row = statement::step_row(*prepared);
  if (!row || !*row) return "<none>";
  const unsigned char* text = sqlite3_column_text(prepared->handle(), 0);
  return text ? reinterpret_cast<const char*>(text) : "<null>";
}

inline std::int64_t query_integer(Connection& connection, const std::string& sql) {
  using namespace vumo::core::storage;
  auto prepared = statement::prepare(connection, sql);
  if (!prepared) return -999;
  auto row = statement::step_row(*prepared);
  if (!row || !*row) return -998;
  return sqlite3_column_int64(prepared->handle(), 0);
}

}  // namespace storage_test
