#pragma once

// Accounts on the devnet's relay, rpc and object services on 127.0.0.1 (ephemeral ports),
// each on a real store in a temporary directory, with what their callbacks and log saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "account/account.hpp"
#include "devnet_services.hpp"
#include "storage/connection.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "transport/websocket/timer.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::core::account::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Waits for `done` (at most 20 s), yielding between looks.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(20s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Every account of the process logs to the first configure's sink; all use this one.
struct LogRecorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

  std::size_t size() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
  std::vector<std::string> since(std::size_t first) {
    std::lock_guard lock(mutex);
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end()};
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::size_t count_containing(std::string_view part) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.find(part) != std::string::npos; }));
  }
  bool contains(std::string_view part) { return count_containing(part) > 0; }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Waits until the line was written (or 20 s passed).
  bool saw(const std::string& line) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
};

inline LogRecorder& log_recorder() {
  static LogRecorder recorder;
  return recorder;
}

inline LogCallback recording_log() {
  return [](log::Level, std::string_view text) {
    auto& recorder = log_recorder();
    std::lock_guard lock(recorder.mutex);
    recorder.lines.emplace_back(text);
    recorder.changed.notify_all();
  };
}

// What the application's callbacks saw, with waits that end as soon as it arrived.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int connects = 0;
  std::vector<Result<void>> disconnects;
  std::vector<Bytes> acknowledged;
  std::vector<std::pair<Bytes, SdkError>> refused;
  std::vector<KeyPackage> key_packages;
  std::shared_ptr<const transport::rpc::IntegrityProvider> integrity;

  // `extend` adds callbacks of a test's own.
  std::shared_ptr<const AccountCallbacks> callbacks(const std::function<void(AccountCallbacks&)>& extend = {}) {
    auto made = std::make_shared<AccountCallbacks>();
    made->on_connect = [this] { record([this] { ++connects; }); };
    made->on_disconnect = [this](const Result<void>& cause) { record([&] { disconnects.push_back(cause); }); };
    made->on_key_package = [this](KeyPackage key_package) {
      record([&] { key_packages.push_back(std::move(key_package)); });
    };
    made->on_acknowledgement = [this](Bytes reference) {
      record([&] { acknowledged.push_back(std::move(reference)); });
    };
    made->on_error = [this](Bytes reference, SdkError error) {
      record([&] { refused.emplace_back(std::move(reference), std::move(error)); });
    };
    made->on_integrity = integrity;
    if (extend) extend(*made);
    return made;
  }
  template <class Change>
  void record(Change change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
  template <class Predicate>
  bool wait(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), predicate);
  }
  template <class Read>
  auto read(Read read_state) {
    std::lock_guard lock(mutex);
    return read_state();
  }
};

class DevnetFixture : public ::testing::Test, public DevnetServices {
 protected:
  DevnetFixture()
      : DevnetServices("vumo_account_" +
                       std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}

  Result<void> configure(Account& account, const std::string& store, std::shared_ptr<const AccountCallbacks> callbacks,
                         const Bytes& key = store_key, std::shared_ptr<transport::websocket::Timer> metrics_timer = {},
                         log::Level level = log::Level::Debug, UpkeepOptions upkeep = {}) {
    return DevnetServices::configure(account, store, std::move(callbacks), recording_log(), level, key,
                                     std::move(metrics_timer), std::move(upkeep));
  }

  // Configures `account` on the store `name` and waits for the end of its first pass over
  // stored work.
  void configure_connected(Account& account, const std::string& name, Seen& seen,
                           const std::function<void(AccountCallbacks&)>& extend = {}) {
    auto configured = configure(account, name, seen.callbacks(extend), store_key, {}, log::Level::Trace);
    ASSERT_TRUE(configured.has_value()) << configured.error();
    ASSERT_TRUE(seen.wait([&] { return seen.connects >= 1; }));
  }

  // Writes rows into a store before an account opens it, as an earlier run would have.
  void with_store(const std::string& name, const std::function<Result<void>(storage::Connection&)>& body) {
    auto connection = storage::Connection::open(store_path(name), store_key);
    ASSERT_TRUE(connection.has_value());
    auto written = storage::Transaction::run(*connection, body);
    ASSERT_TRUE(written.has_value()) << written.error().name();
    storage::Connection::close(std::move(*connection));
  }
};

// Runs one statement that yields one integer (-1 for NULL or no row).
inline std::int64_t count(storage::Connection& connection, const std::string& sql) {
  auto outcome = storage::Transaction::run(connection, [&](storage::Connection& held) -> Result<std::int64_t> {
    auto prepared = storage::statement::prepare(held, sql);
    if (!prepared) return fail(prepared.error());
    auto row = storage::statement::step_row(*prepared);
    if (!row) return fail(row.error());
    if (!*row) return -1;
    auto value = storage::statement::column_integer_optional(*prepared, 0);
    if (!value) return fail(value.error());
    return value->value_or(-1);
  });
  EXPECT_TRUE(outcome.has_value()) << sql;
  return outcome.value_or(-2);
}

inline Result<void> execute(storage::Connection& connection, const std::string& sql) {
  return storage::statement::execute(connection, sql);
}

}  // namespace vumo::core::account::testing
