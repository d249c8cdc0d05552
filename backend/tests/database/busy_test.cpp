#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "internal/database/database.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Another connection to the same file takes the exclusive lock for a short while; the
// repository's statements wait for it instead of failing as busy.
TEST(BusyWait, StatementsWaitForAnotherConnectionsWriteLock) {
  zub::test_support::TempDir dir;
  const auto path = dir.file("app.db");
  auto db = zub::database::open_and_migrate(path);
  ASSERT_TRUE(db.has_value());
  zub::repositories::SetupRepository setups(*db);
  zub::models::Setup setup;
  ASSERT_TRUE(setups.Create(setup).has_value());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto hold = 40ms;
  std::thread releaser([&] {
    std::this_thread::sleep_for(hold);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });

  const auto started = std::chrono::steady_clock::now();
  auto written = setups.UpdateStatus(setup.ID, "processing", "");
  auto read = setups.GetByID(setup.ID);
  const auto waited = std::chrono::steady_clock::now() - started;
  releaser.join();
  sqlite3_close(other);

  ASSERT_TRUE(written.has_value()) << written.error().message;
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->Status, "processing");
  EXPECT_GE(waited, hold - 10ms);  // it did wait for the lock rather than slip past it
}

// Many threads share the one handle at once without tripping over each other.
TEST(BusyWait, ConcurrentCallersShareTheHandle) {
  zub::test_support::TempDir dir;
  auto db = zub::database::open_and_migrate(dir.file("app.db"));
  ASSERT_TRUE(db.has_value());
  zub::repositories::SetupRepository setups(*db);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        zub::models::Setup setup;
        if (!setups.Create(setup) || !setups.UpdateRequestID(setup.ID, "r") || !setups.GetByRequestID("r")) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
