// Statements, result codes and exclusive transactions on a real store.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/connection.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "store_test_support.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::storage;
using namespace storage_test;

// Drives statements, result codes and Transaction against a real store, mostly by making the
// engine fail and then checking the returned error, the console and log lines, and what is left in
// the tables. A transaction holds the connection's mutex from begin to its end, and SQLite lets
// the thread that owns that mutex take it again, so tests of its release start the next
// transaction on a second thread. Engine failures also print to the console, which is captured
// around them; assertions wait until the capture has ended, so that their own output is not
// swallowed.
class StoreTest : public OpenStore {
 protected:
  // Runs `work` on another thread and reports whether it finished in time; a leaked
  // connection mutex would block it for ever.
  template <class Work>
  bool finishes_on_another_thread(Work work) {
    // The thread is detached and shares ownership of the promise, so when the wait times out the
    // test can go on and fail while the worker is still stuck; joining it would hang the whole
    // run.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done, work]() mutable {
      work();
      done->set_value();
    }).detach();
    return finished.wait_for(vumo::test::scaled(std::chrono::seconds(10))) == std::future_status::ready;
  }

  // Tables `parent` and `child`, whose foreign key only COMMIT checks: a child without its
  // parent fails the commit and leaves the engine inside the transaction.
  void make_deferred_key_tables() {
    ASSERT_TRUE(statement::execute(connection(), "PRAGMA foreign_keys = ON;"));
    ASSERT_TRUE(statement::execute(connection(), "CREATE TABLE parent (id INTEGER PRIMARY KEY);"));
    ASSERT_TRUE(statement::execute(connection(),
                                   "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) "
                                   "DEFERRABLE INITIALLY DEFERRED);"));
  }
};

TEST_F(StoreTest, CheckStatusMapsCodesAndReportsOnlyFailures) {
  struct Case {
    int code;
    std::optional<SdkErrorKind> error;
  };
  // SQLite's OK, ROW and DONE (0, 100 and 101) are successes. Codes 1, 16 and 24 share
  // StorageUnknown, so the number in the printed line is what tells them apart.
  const std::vector<Case> cases = {
      {0, std::nullopt},
      {100, std::nullopt},
      {101, std::nullopt},
      {1, SdkErrorKind::StorageUnknown},
      {16, SdkErrorKind::StorageUnknown},
      {24, SdkErrorKind::StorageUnknown},
      {5, SdkErrorKind::StorageBusy},
      {19, SdkErrorKind::StorageConstraint},
      {26, SdkErrorKind::StorageNotADB},
  };
  LogCapture log(log::Level::Warn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    log.clear();
    testing::internal::CaptureStdout();
    auto checked = connection::check_status(connection(), c.code);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!c.error) {
      EXPECT_TRUE(checked);
      EXPECT_EQ(printed, "");
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), *c.error);
    // The code is passed in without the engine having failed, so its message text is not
    // predictable and only the part before it is compared, such as "sqlite error: status -> 5
    // message: ".
    const std::string prefix = "sqlite error: status -> " + std::to_string(c.code) + " message: ";
    EXPECT_TRUE(printed.starts_with(prefix)) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, log::Level::Warn);
    EXPECT_EQ(log.lines()[0].target, "vumo_sdk::storage::connection");
    EXPECT_EQ(log.lines()[0].message + "\n", printed);
  }
}

TEST_F(StoreTest, FailingStatementPrintsOneLineEvenWhenWarningsAreOff) {
  // The engine's failures are logged as warnings, which this level leaves out, so the console line
  // must come by a way that does not depend on the sink.
  LogCapture log(log::Level::Error);
  ASSERT_TRUE(statement::execute(connection(), "INSERT INTO addresses (address) VALUES (x'aa');"));
  testing::internal::CaptureStdout();
  auto duplicate = statement::execute(connection(), "INSERT INTO addresses (address) VALUES (x'aa');");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "sqlite error: status -> 19 message: UNIQUE constraint failed: addresses.address\n");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), SdkErrorKind::StorageConstraint);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreTest, ColumnReadersGiveAbsentValuesOrTypeMismatches) {
  using Blob = std::optional<Bytes>;
  struct Case {
    const char* sql;
    Result<std::optional<std::int64_t>> integer;
    Result<Blob> blob;
    Result<std::optional<std::string>> text;
  };
  const auto mismatch = fail(SdkErrorKind::StorageColumnTypeMismatch);
  // No reader converts: 1.5 is not cut to 1, and a number is not given as text. NULL is an absent
  // value for all three, distinct from an empty blob or text. CAST keeps a blob's bytes unchecked,
  // so the last three rows yield TEXT that is not valid UTF-8 and that the text reader must
  // refuse.
  const std::vector<Case> cases = {
      {"SELECT NULL;", std::nullopt, Blob{}, std::nullopt},
      {"SELECT 9223372036854775807;", INT64_MAX, mismatch, mismatch},
      {"SELECT -9223372036854775808;", INT64_MIN, mismatch, mismatch},
      {"SELECT 1.5;", mismatch, mismatch, mismatch},
      {"SELECT x'';", mismatch, Blob(Bytes{}), mismatch},
      {"SELECT x'00ff';", mismatch, Blob(Bytes{0x00, 0xff}), mismatch},
      {"SELECT '';", mismatch, mismatch, std::string()},
      {"SELECT 'z\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80';", mismatch, mismatch,
       std::string("z\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80")},
      {"SELECT CAST(x'c328' AS TEXT);", mismatch, mismatch, fail(SdkErrorKind::StorageTextUtf8Invalid)},
      {"SELECT CAST(x'eda080' AS TEXT);", mismatch, mismatch, fail(SdkErrorKind::StorageTextUtf8Invalid)},
      {"SELECT CAST(x'c0af' AS TEXT);", mismatch, mismatch, fail(SdkErrorKind::StorageTextUtf8Invalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto prepared = statement::prepare(connection(), c.sql);
    ASSERT_TRUE(prepared);
    ASSERT_EQ(statement::step_row(*prepared), Result<bool>(true));
    // The readers share one row, and SQLite may convert a column in place when it is asked for
    // another type, so a reader has to check the type before fetching or the next would see a
    // changed value.
    EXPECT_EQ(statement::column_integer_optional(*prepared, 0), c.integer);
    EXPECT_EQ(statement::column_blob_optional(*prepared, 0), c.blob);
    EXPECT_EQ(statement::column_text_optional(*prepared), c.text);
    EXPECT_EQ(statement::step_row(*prepared), Result<bool>(false));
  }
}

TEST_F(StoreTest, BindsCopyValuesAndEmptyValuesStayNonNull) {
  auto insert = statement::prepare(connection(), "INSERT INTO user_values (key, value, modified) VALUES (?1, ?2, ?3);");
  ASSERT_TRUE(insert);
  {
    // Both locals are gone before the statement is stepped, so binds that kept a pointer instead
    // of a copy would read storage that no longer exists.
    std::string key = "k";
    Bytes value;  // empty, yet the column is NOT NULL
    ASSERT_TRUE(statement::bind_text(*insert, 1, key));
    // An empty vector may have a null data pointer, and SQLite binds a null pointer as NULL, which
    // the column would refuse.
    ASSERT_TRUE(statement::bind_blob(*insert, 2, value));
    ASSERT_TRUE(statement::bind_integer(*insert, 3, -7));
    key = "overwritten";  // the engine holds its own copy
  }
  ASSERT_TRUE(statement::step(*insert));
  auto rowid = query::last_insert_rowid(connection());
  ASSERT_TRUE(rowid);
  EXPECT_EQ(query_text(connection(), "SELECT key || typeof(value) || length(value) || modified FROM user_values WHERE id = " +
                                         std::to_string(*rowid) + ";"),
            "kblob0-7");

  auto with_null = statement::prepare(connection(), "SELECT ?1 IS NULL, ?2;");
  ASSERT_TRUE(statement::bind_null(*with_null, 1));
  ASSERT_TRUE(statement::bind_text(*with_null, 2, ""));
  ASSERT_EQ(statement::step_row(*with_null), Result<bool>(true));
  EXPECT_EQ(statement::column_integer_optional(*with_null, 0), Result<std::optional<std::int64_t>>(1));

  auto one_parameter = statement::prepare(connection(), "SELECT ?1;");
  testing::internal::CaptureStdout();
  auto out_of_range = statement::bind_integer(*one_parameter, 2, 1);
  // A syntax error and an unknown table both give SQLite's general error code 1, hence
  // StorageUnknown below, whether it arises in prepare or in execute.
  auto syntax_error = statement::prepare(connection(), "SELEC 1;");
  auto missing_table = statement::execute(connection(), "SELECT * FROM no_such_table;");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(out_of_range, Result<void>(fail(SdkErrorKind::StorageRange)));
  ASSERT_FALSE(syntax_error);
  EXPECT_EQ(syntax_error.error(), SdkErrorKind::StorageUnknown);
  EXPECT_EQ(missing_table, Result<void>(fail(SdkErrorKind::StorageUnknown)));
}

TEST_F(StoreTest, LastInsertRowidFollowsTheConnectionsInserts) {
  ASSERT_TRUE(statement::execute(connection(), "INSERT INTO addresses (address) VALUES (x'01');"));
  ASSERT_TRUE(statement::execute(connection(), "INSERT INTO addresses (address) VALUES (x'02');"));
  EXPECT_EQ(query::last_insert_rowid(connection()),
            Result<std::int64_t>(query_integer(connection(), "SELECT id FROM addresses WHERE address = x'02';")));
}

TEST_F(StoreTest, BodyFailureRollsBackAndReturnsTheBodysError) {
  auto outcome = Transaction::run(connection(), [](Connection& inside) -> Result<int> {
    if (auto inserted = statement::execute(inside, "INSERT INTO addresses (address) VALUES (x'01');"); !inserted) {
      return fail(inserted.error());
    }
    // This kind has nothing to do with the insert, which succeeded, so seeing it outside shows
    // that the body's own error came through the rollback unchanged.
    return fail(SdkErrorKind::TaskTypeInvalid);
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), SdkErrorKind::TaskTypeInvalid);
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM addresses;"), 0);

  auto value = Transaction::run(connection(), [](Connection&) -> Result<int> { return 42; });
  EXPECT_EQ(value, Result<int>(42));
}

TEST_F(StoreTest, FailedRollbackReplacesTheBodysError) {
  ASSERT_TRUE(statement::execute(connection(), "INSERT INTO addresses (address) VALUES (x'01');"));
  testing::internal::CaptureStdout();
  // The ROLLBACK conflict clause makes the engine end the transaction itself, so the
  // transaction's own "ROLLBACK;" then fails.
  auto outcome = Transaction::run(connection(), [](Connection& inside) {
    return statement::execute(inside, "INSERT OR ROLLBACK INTO addresses (address) VALUES (x'01');");
  });
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(outcome);
  // The body failed with code 19, StorageConstraint, but the code 1 of the rollback is reported in
  // its place.
  EXPECT_EQ(outcome.error(), SdkErrorKind::StorageUnknown);
  EXPECT_NE(printed.find("status -> 19"), std::string::npos);
  EXPECT_NE(printed.find("status -> 1 message: cannot rollback - no transaction is active"), std::string::npos);
  EXPECT_TRUE(finishes_on_another_thread([&] { EXPECT_TRUE(Transaction::begin(connection())); }));
}

TEST_F(StoreTest, FailedCommitEndsTheTransactionAndFreesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(make_deferred_key_tables());
  testing::internal::CaptureStdout();
  // The insert itself succeeds, as the deferred key is looked at in COMMIT, so the body returns
  // success and the failure arises after it.
  auto committed = Transaction::run(connection(), [](Connection& inside) {
    return statement::execute(inside, "INSERT INTO child (parent_id) VALUES (7);");
  });
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), SdkErrorKind::StorageConstraint);
  // An exact match, so the rollback after the failed COMMIT must not have printed a failure of its
  // own.
  EXPECT_EQ(printed, "sqlite error: status -> 19 message: FOREIGN KEY constraint failed\n");

  // The next transaction, from another thread, begins and sees nothing of the failed one.
  EXPECT_TRUE(finishes_on_another_thread([&] {
    auto next = Transaction::run(connection(), [](Connection& inside) {
      return statement::execute(inside, "INSERT INTO parent (id) VALUES (7);");
    });
    EXPECT_TRUE(next) << next.error();
  }));
  // The parent with id 7 now exists, so a leftover child row would satisfy its key and go
  // unnoticed were it not counted here.
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM child;"), 0);
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM parent;"), 1);
}

TEST_F(StoreTest, FailedBeginReleasesTheMutex) {
  // Opened without Transaction knowing. SQLite does not nest BEGIN, so the begin below fails and
  // must give back the mutex it took for the attempt.
  ASSERT_TRUE(statement::execute(connection(), "BEGIN;"));
  testing::internal::CaptureStdout();
  auto nested = Transaction::begin(connection());
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), SdkErrorKind::StorageUnknown);
  ASSERT_TRUE(statement::execute(connection(), "ROLLBACK;"));
  EXPECT_TRUE(finishes_on_another_thread([&] {
    auto later = Transaction::run(connection(), [](Connection&) -> Result<void> { return {}; });
    EXPECT_TRUE(later);
  }));
}

// A line written inside a transaction reaches the log only once the store is free again,
// whichever way the transaction ends, in the order written: the sink is the application's, which
// may block there or exit the process, and every other thread of the account would then wait on
// the store for good.
TEST_F(StoreTest, LinesWrittenInsideATransactionReachTheLogOnceTheStoreIsLetGo) {
  ASSERT_NO_FATAL_FAILURE(make_deferred_key_tables());
  auto other = Connection::open(dir_.file("other.db"), store_key());
  ASSERT_TRUE(other) << other.error();
  // Declared after `other` so that it is destroyed first: it keeps raw pointers to the mutexes of
  // the watched stores and tries them as lines arrive.
  LogCapture log(log::Level::Warn);
  log.watch(connection());
  log.watch(*other);
  const auto write = [](const std::string& text) { log::write(log::Level::Warn, "vumo_sdk::test", text); };
  const std::string unique_failed = "sqlite error: status -> 19 message: UNIQUE constraint failed: addresses.address";
  // What the log had heard at the transaction's last moment, and whether its statements went as
  // planned: noted rather than checked there, where the engine's console lines are captured.
  std::vector<std::string> heard_inside;
  bool statements_as_planned = false;
  // A line of its own, then the engine's for a failed statement.
  const auto body = [&](Connection& held) {
    write("inside");
    // The row may already be there from the case that committed, so the first insert ignores a
    // clash; either way it exists afterwards and the second insert is sure to fail with the UNIQUE
    // line.
    statements_as_planned =
        statement::execute(held, "INSERT OR IGNORE INTO addresses (address) VALUES (x'aa');").has_value() &&
        !statement::execute(held, "INSERT INTO addresses (address) VALUES (x'aa');").has_value();
    heard_inside = log.messages();
  };
  struct Case {
    const char* name;
    // True when the transaction ended as it was to.
    std::function<bool()> run;
    std::vector<std::string> inside;
  };
  const std::vector<Case> cases = {
      {"committed",
       [&] {
         return Transaction::run(connection(), [&](Connection& held) -> Result<void> {
                  body(held);
                  return {};
                }).has_value();
       },
       {"inside", unique_failed}},
      {"rolled back",
       [&] {
         return !Transaction::run(connection(), [&](Connection& held) -> Result<void> {
           body(held);
           return fail(SdkErrorKind::StorageAbort);
         });
       },
       {"inside", unique_failed}},
      // COMMIT fails on the deferred key, and its line waits as well.
      {"failed commit",
       [&] {
         return !Transaction::run(connection(), [&](Connection& held) {
           body(held);
           return statement::execute(held, "INSERT INTO child (parent_id) VALUES (7);");
         });
       },
       {"inside", unique_failed, "sqlite error: status -> 19 message: FOREIGN KEY constraint failed"}},
      {"abandoned by an exception",
       [&] {
         try {
           (void)Transaction::run(connection(), [&](Connection& held) -> Result<void> {
             // The throw leaves run with neither a value nor an error, so the unwinding has to end
             // the transaction and let its lines out.
             body(held);
             throw std::runtime_error("thrown");
           });
         } catch (const std::runtime_error&) {
           return true;
         }
         return false;
       },
       {"inside", unique_failed}},
      // Ended inside another store's transaction, it lets go of its own store alone: its lines
      // wait for the other's end.
      {"inside another store's",
       [&] {
         return Transaction::run(*other, [&](Connection&) -> Result<bool> {
                  const bool inner = Transaction::run(connection(), [&](Connection& held) -> Result<void> {
                                       body(held);
                                       return {};
                                     }).has_value();
                  write("between");
                  // Replaces what the body noted: the inner transaction has ended by now, but
                  // `other` is still held by this thread, so its lines and "between" must not have
                  // arrived yet.
                  heard_inside = log.messages();
                  return inner;
                }).value_or(false);
       },
       {"inside", unique_failed, "between"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    heard_inside.clear();
    statements_as_planned = false;
    testing::internal::CaptureStdout();
    // Written with no store held, so it arrives at once. The one after the run shows that the
    // waiting lines were let out before run returned, not merely at some later time.
    write("before");
    const bool ended_as_planned = c.run();
    write("after");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended_as_planned);
    EXPECT_TRUE(statements_as_planned);
    EXPECT_EQ(heard_inside, std::vector<std::string>{"before"});
    std::vector<std::string> expected{"before"};
    expected.insert(expected.end(), c.inside.begin(), c.inside.end());
    expected.push_back("after");
    EXPECT_EQ(log.messages(), expected);
    // The sink tries the mutexes of both stores from another thread for each line, so a line let
    // out while either store was still held would be listed.
    EXPECT_EQ(log.written_while_held(), std::vector<std::string>{});
    // Every case leaves this table empty, the failed commit included, whose child row must have
    // been rolled back.
    EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM child;"), 0);
  }
}

// Sealed while a transaction's body runs (its thread held meanwhile), and then: nothing of a
// refusing transaction stays, one that proceeds commits, and the connection stays usable.
TEST_F(StoreTest, SealedConnectionCommitsOnlyTransactionsThatProceed) {
  const auto insert = [&](Transaction::OnSealed on_sealed, std::string_view address, bool seal_inside) {
    auto transaction = Transaction::begin(connection(), on_sealed);
    if (!transaction) return Result<void>(fail(transaction.error()));
    auto inserted = statement::execute(connection(), "INSERT INTO addresses (address) VALUES (x'" + std::string(address) + "');");
    // Both ways out consume the transaction, hence the moves; rollback takes the insert's error
    // and hands back the one to report, which a failed rollback may replace.
    if (!inserted) return Result<void>(fail(std::move(*transaction).rollback(inserted.error())));
    // Sealing between the insert and the commit lets begin succeed, so the refusal has to come
    // from commit.
    if (seal_inside) connection().seal();
    return std::move(*transaction).commit();
  };
  // The seal lasts, so the order of the three calls matters: "01" is refused at its commit, "02"
  // is refused because the connection is already sealed, and "03" goes through because it asks to
  // proceed.
  auto refused = insert(Transaction::OnSealed::Refuse, "01", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkErrorKind::AccountNotConfigured);
  EXPECT_EQ(insert(Transaction::OnSealed::Refuse, "02", false), Result<void>(fail(SdkErrorKind::AccountNotConfigured)));
  EXPECT_TRUE(insert(Transaction::OnSealed::Proceed, "03", false));
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM addresses;"), 1);
  EXPECT_EQ(query_integer(connection(), "SELECT count(*) FROM addresses WHERE address = x'03';"), 1);
  // The refused commit left no transaction open, nor the connection's mutex held.
  EXPECT_TRUE(finishes_on_another_thread(
      [&] { EXPECT_TRUE(Transaction::begin(connection(), Transaction::OnSealed::Proceed)); }));
}

TEST_F(StoreTest, TransactionsOfManyThreadsOnOneConnectionDoNotInterleave) {
  ASSERT_TRUE(statement::execute(connection(), "CREATE TABLE counter (value INTEGER NOT NULL);"));
  ASSERT_TRUE(statement::execute(connection(), "INSERT INTO counter (value) VALUES (0);"));
  // Read, pause, write: any interleaving of two bodies would lose an increment.
  const auto increment = [&](Connection& inside) -> Result<void> {
    // Two bodies that both read 4 would both write 5 and one increment would be lost. The read and
    // the write are separate statements, so the engine's locking of single calls would not prevent
    // it.
    const std::int64_t value = query_integer(inside, "SELECT value FROM counter;");
    std::this_thread::yield();
    return statement::execute(inside, "UPDATE counter SET value = " + std::to_string(value + 1) + ";");
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 6; ++i) EXPECT_TRUE(Transaction::run(connection(), increment));
    });
  }
  for (auto& thread : threads) thread.join();
  // Three threads of six increments each, none lost: 3 x 6 = 18.
  EXPECT_EQ(query_integer(connection(), "SELECT value FROM counter;"), 18);
}

}  // namespace
