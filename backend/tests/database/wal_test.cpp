// The console database in write-ahead-log mode: files of the earlier rollback-journal version
// switch on open and keep their rows, a commit is one sync of the log, and queries run on
// readers beside the writer, each seeing whole transactions only.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/database/database.hpp"
#include "temp_dir.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace std::chrono_literals;
using zub::database::Database;
using zub::test_support::TempDir;

std::string single_text(Database& db, const std::string& sql) {
  std::string value;
  auto read = db.execute(sql, {}, [&](const zub::database::Row& row) { value = row.text(0); });
  EXPECT_TRUE(read.has_value()) << read.error().message;
  return value;
}

std::int64_t count_rows(Database& db) {
  std::int64_t count = -1;
  auto read = db.execute("SELECT count(*) FROM notes", {}, [&](const zub::database::Row& row) { count = row.integer(0); });
  EXPECT_TRUE(read.has_value()) << read.error().message;
  return count;
}

TEST(ConsoleDatabaseLog, RollbackJournalFileSwitchesOnOpenAndKeepsItsRows) {
  TempDir dir;
  const auto path = dir.file("app.db");
  sqlite3* earlier = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &earlier), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(earlier,
                         "PRAGMA journal_mode=DELETE; CREATE TABLE notes (text TEXT); "
                         "INSERT INTO notes VALUES ('kept')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(earlier);

  auto db = zub::database::open_and_migrate(path);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_EQ(single_text(**db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(single_text(**db, "PRAGMA synchronous"), "2");  // FULL: the log is synced on every commit
  EXPECT_EQ(single_text(**db, "SELECT text FROM notes"), "kept");
  ASSERT_TRUE((*db)->execute("INSERT INTO notes VALUES (?)", {std::string("new")}).has_value());
  EXPECT_EQ(count_rows(**db), 2);
}

// A reader asks while a two-statement transaction is half done: it answers at once (it does
// not wait for the writer) and sees neither row; after the commit it sees both.
TEST(ConsoleDatabaseLog, ReadersSeeWholeTransactionsAndDoNotWaitForTheWriter) {
  TempDir dir;
  auto opened = Database::open(dir.file("app.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto db = *opened;
  ASSERT_TRUE(db->execute("CREATE TABLE notes (text TEXT)").has_value());

  std::promise<void> half_done;
  std::promise<void> looked;
  auto looked_future = looked.get_future();
  std::thread writer([&] {
    auto written = db->transaction([&]() -> zub::database::Result<void> {
      if (auto first = db->execute("INSERT INTO notes VALUES ('first')"); !first) return std::unexpected(first.error());
      // Inside the transaction its own statements see its rows.
      EXPECT_EQ(count_rows(*db), 1);
      half_done.set_value();
      looked_future.wait_for(10s);
      if (auto second = db->execute("INSERT INTO notes VALUES ('second')"); !second) {
        return std::unexpected(second.error());
      }
      return {};
    });
    EXPECT_TRUE(written.has_value());
  });
  half_done.get_future().wait();
  auto seen = std::async(std::launch::async, [&] { return count_rows(*db); });
  const bool answered = seen.wait_for(vumo::test::scaled(5s)) == std::future_status::ready;
  looked.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the read waited for the open transaction";
  EXPECT_EQ(seen.get(), 0);
  EXPECT_EQ(count_rows(*db), 2);
}

// Statements that change data never run on a reader, whatever their first word, and a row
// callback may query again while its reader is held.
TEST(ConsoleDatabaseLog, WritesReachTheWriterAndNestedQueriesDoNotWait) {
  TempDir dir;
  auto db = *Database::open(dir.file("app.db"));
  ASSERT_TRUE(db->execute("CREATE TABLE notes (text TEXT)").has_value());
  ASSERT_TRUE(db->execute("INSERT INTO notes VALUES ('a'), ('b')").has_value());
  auto deleted = db->execute("WITH doomed AS (SELECT 'a' AS text) DELETE FROM notes WHERE text IN (SELECT text FROM doomed)");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(*deleted, 1);

  int nested = 0;
  for (int i = 0; i < Database::reader_count + 1; ++i) {
    auto outer = db->execute("SELECT text FROM notes", {}, [&](const zub::database::Row&) { nested += count_rows(*db); });
    ASSERT_TRUE(outer.has_value());
  }
  EXPECT_EQ(nested, Database::reader_count + 1);
}

}  // namespace
