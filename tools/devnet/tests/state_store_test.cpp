// The devnet's state file on disk: only a file the devnet made is taken, any other is left
// exactly as it was, one made by an earlier devnet before files carried a mark is taken and
// marked, and a change that cannot be written is reported to the caller.

#include "state/state_store.hpp"

#include <gtest/gtest.h>
#include <sqlcipher4/sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vumo::devnet::StateStore;
namespace fs = std::filesystem;

// The devnet's mark, as other tools see it in the file's header.
constexpr std::int64_t kMark = 0x566D446E;

// Gives each test an empty directory of its own, and helpers that look at the files through
// connections separate from the store's.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vumo_state_store_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed before `TearDown` may have left a directory
    // of the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs `sql` on the file with a connection of the test's own.
  static void run(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // A fatal assertion in a helper returns from the helper only; the calling test goes on.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // Runs the statements in `sql` one after another and stops at the first that fails, so a whole
    // schema can be passed as one string.
    const int ran = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(ran, SQLITE_OK) << (error ? error : "") << "\n" << sql;
    // SQLite allocates the message, so SQLite must free it. Passing null, when nothing failed,
    // does nothing.
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // The text of the first column of the first row of `sql`.
  static std::string read(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // Opened read-only so that looking at a file cannot create it when it is missing or change its
    // contents.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // Stays in place when the query fails or has no row, which keeps those apart from a NULL or
    // empty value, both returned as "".
    std::string value = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      value = text == nullptr ? "" : reinterpret_cast<const char*>(text);
    }
    // The text belongs to the statement and is copied into `value` before this. The statement must
    // be finalized before the close, since `sqlite3_close` refuses while one is open.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }
  static std::string bytes_of(const std::string& file) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// The tables as an earlier devnet made them, before its files carried a mark.
constexpr const char* kUnmarkedDevnetSchema = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS operations (seq INTEGER PRIMARY KEY, address BLOB NOT NULL, operation BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS backups (holder TEXT PRIMARY KEY, key BLOB NOT NULL, credentials TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS objects (id TEXT PRIMARY KEY, bytes BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS messages (seq INTEGER PRIMARY KEY, recipient BLOB NOT NULL, timestamp INTEGER NOT NULL,
                                     frame BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS closed_inboxes (inbox BLOB PRIMARY KEY);
CREATE TABLE IF NOT EXISTS secrets (name TEXT PRIMARY KEY, value BLOB NOT NULL);
)";

TEST_F(StateFile, AFileTheDevnetDidNotMakeIsRefusedBeforeAnythingInItChanges) {
  struct Case {
    const char* name;
    std::string sql;  // empty: not a database at all
  };
  // Each row comes close to a devnet file in a different way: 305419896 is a mark other than
  // `kMark`, and other rows have the right tables plus one, or the right name with wrong columns.
  // Rows using the devnet's schema switch back from WAL at the end, so the file starts in DELETE
  // mode and a switch to WAL by the store would show.
  const Case cases[] = {
      {"another program's database", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); "
                                     "INSERT INTO notes (body) VALUES ('keep me');"},
      {"another program's mark on the devnet's tables",
       std::string("PRAGMA application_id = 305419896;") + kUnmarkedDevnetSchema + "PRAGMA journal_mode = DELETE;"},
      {"the devnet's tables and one more",
       std::string(kUnmarkedDevnetSchema) + "CREATE TABLE notes (body TEXT); PRAGMA journal_mode = DELETE;"},
      {"a table of the devnet's name with other columns", "CREATE TABLE objects (id TEXT PRIMARY KEY, data BLOB);"},
      {"a view beside the devnet's table", "CREATE TABLE objects (id TEXT PRIMARY KEY, bytes BLOB NOT NULL); "
                                           "CREATE VIEW everything AS SELECT * FROM objects;"},
      {"not a database", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("foreign" + std::to_string(index++) + ".db");
    if (c.sql.empty()) {
      // 8192 bytes of 'x' lack the header every SQLite database starts with, so the file is
      // refused as not being a database.
      std::ofstream(file, std::ios::binary) << std::string(8192, 'x');
    } else {
      run(file, c.sql);
    }
    // Taken after `run` has closed its connection, so the file is complete on disk.
    const std::string before = bytes_of(file);
    const std::string journal = c.sql.empty() ? "" : read(file, "PRAGMA journal_mode");

    const auto opened = StateStore::open(file);
    ASSERT_FALSE(opened.has_value());
    // The error has to name the file and say that it was left alone, so that the user knows which
    // file was refused and that it is intact.
    EXPECT_NE(opened.error().find(file), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find("left as it is"), std::string::npos) << opened.error();

    // Comparing every byte also catches changes in the header, where SQLite keeps the application
    // id and the switch to WAL.
    EXPECT_EQ(bytes_of(file), before);
    EXPECT_FALSE(fs::exists(file + "-wal"));
    if (!c.sql.empty()) {
      EXPECT_EQ(read(file, "PRAGMA journal_mode"), journal);
    }
  }
}

TEST_F(StateFile, AFileOfAnEarlierDevnetIsTakenWithWhatItKeptAndMarked) {
  const std::string file = path("state.db");
  run(file, std::string(kUnmarkedDevnetSchema) +
                "INSERT INTO objects (id, bytes) VALUES ('00ff', x'0102'); "
                "INSERT INTO secrets (name, value) VALUES ('registration issuer seed', x'2a');");
  // SQLite reports 0 for a file whose application id was never set, which is how a file without a
  // mark looks.
  ASSERT_EQ(read(file, "PRAGMA application_id"), "0");

  // The first pass takes the file without a mark, the second takes it with the mark the first one
  // left. The store is destroyed at the end of each pass, so the second really opens the file
  // again.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto store = StateStore::open(file);
    ASSERT_TRUE(store.has_value()) << store.error();
    const auto contents = (*store)->load();
    ASSERT_TRUE(contents.has_value()) << contents.error();
    EXPECT_EQ(contents->objects, (std::map<std::string, std::string>{{"00ff", "\x01\x02"}}));
    // The callback offers 7, but the file already holds 0x2a under this name. Getting 0x2a back
    // shows that a stored secret wins over a newly made one; otherwise the issuer would change
    // with a restart.
    const auto seed = (*store)->secret("registration issuer seed", [] { return StateStore::Bytes{7}; });
    ASSERT_TRUE(seed.has_value()) << seed.error();
    EXPECT_EQ(*seed, StateStore::Bytes{0x2a});
  }
  EXPECT_EQ(read(file, "PRAGMA application_id"), std::to_string(kMark));

  // A new file is marked from the start, and taken again.
  const std::string fresh = path("fresh.db");
  // The store is a temporary and is gone at the end of this statement, before the file is read
  // below.
  ASSERT_TRUE(StateStore::open(fresh).has_value());
  EXPECT_EQ(read(fresh, "PRAGMA application_id"), std::to_string(kMark));
  EXPECT_EQ(read(fresh, "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(StateStore::open(fresh).has_value());
}

// The engine refusing every write, the way a full disk or a damaged file would.
TEST_F(StateFile, AChangeThatCannotBeWrittenIsReportedToItsCaller) {
  const std::string file = path("state.db");
  auto opened = StateStore::open(file);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  StateStore& store = **opened;
  const StateStore::Bytes key{1, 2, 3};
  // Puts a row in `closed_inboxes` while writes still work. The "inbox opened" case needs it:
  // SQLite fires a delete trigger once per deleted row, so with no row to delete nothing would
  // fail.
  ASSERT_TRUE(store.keep_inbox_closed(key, true).has_value());
  std::string refuse;
  // Five tables times two changes makes ten triggers, with names such as `refuse_INSERT_objects`.
  // RAISE(FAIL) makes the statement fail with the given text, which the checks below look for in
  // the store's errors.
  for (const char* table : {"operations", "backups", "objects", "messages", "closed_inboxes"}) {
    for (const char* change : {"INSERT", "DELETE"}) {
      refuse += std::string("CREATE TRIGGER refuse_") + change + "_" + table + " BEFORE " + change + " ON " + table +
                " BEGIN SELECT RAISE(FAIL, 'disk is full'); END;";
    }
  }
  // Triggers are part of the schema in the file, so they also bind the connection the store
  // already has open.
  run(file, refuse);

  // All six changes are tried, in this order, before the first result is checked. Closing uses
  // inbox 9, which is not in the table yet and so needs an insert; opening uses `key`, whose row
  // has to be deleted.
  const std::pair<const char*, StateStore::Kept> outcomes[] = {
      {"operation", store.keep_operation(key, key)},
      {"backup", store.keep_backup({"did:key:x", key, {"{}"}})},
      {"object", store.keep_object("00ff", "bytes")},
      {"message", store.keep_message(key, 1, key)},
      {"inbox closed", store.keep_inbox_closed(StateStore::Bytes{9}, true)},
      {"inbox opened", store.keep_inbox_closed(key, false)},
  };
  for (const auto& [what, kept] : outcomes) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(kept.has_value());
    EXPECT_NE(kept.error().find("disk is full"), std::string::npos) << kept.error();
  }
}

}  // namespace
