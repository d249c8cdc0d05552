#pragma once

// Real accounts on real stores in a temporary directory, configured against the devnet's
// relay, rpc and object services on ephemeral 127.0.0.1 ports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "objects/object_server.hpp"
#include "relay_server.hpp"
#include "rpc/rpc_server.hpp"
#include "storage/transaction.hpp"
#include "transport/websocket/timer.hpp"

namespace account_test {

using namespace vumo::core;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Every line any account of the process logs: the first configure installs the sink.
class LogLines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count_containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }
  // Waits until a line equal to `line` was written (or 20 s passed).
  bool saw(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

inline LogLines& log_lines() {
  static LogLines lines;
  return lines;
}

// Connects and disconnects an account's callbacks saw, with waits that end as soon as they came.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int connects = 0;
  int disconnects = 0;

  // `extend` adds callbacks of a test's own.
  std::shared_ptr<const account::AccountCallbacks> callbacks(
      const std::function<void(account::AccountCallbacks&)>& extend = {}) {
    auto made = std::make_shared<account::AccountCallbacks>();
    made->on_connect = [this] { record([this] { ++connects; }); };
    made->on_disconnect = [this](const Result<void>&) { record([this] { ++disconnects; }); };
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
    return changed.wait_for(lock, 20s, predicate);
  }
};

inline const Bytes& store_key() {
  static const Bytes key(32, 0x3c);
  return key;
}

class DevnetAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<vumo::devnet::RelayServer>(vumo::devnet::RelayOptions{});
    relay_->start();
    auto rpc = vumo::devnet::RpcServer::start({});
    ASSERT_TRUE(rpc.has_value()) << rpc.error();
    rpc_ = std::move(*rpc);
    auto objects = vumo::devnet::ObjectServer::start({});
    ASSERT_TRUE(objects.has_value()) << objects.error();
    objects_ = std::move(*objects);
    directory_ = std::filesystem::temp_directory_path() /
                 ("vumo_open_test_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string store_path(const std::string& name) const { return (directory_ / name).string(); }

  // Configures `account` on the store `name` and waits for its first connect.
  void configure_connected(account::Account& account, const std::string& name, Seen& seen,
                           const std::function<void(account::AccountCallbacks&)>& extend = {}) {
    account::ConfigureOptions options;
    options.rpc.connect_wait = 5s;
    options.metrics_timer = std::make_shared<transport::websocket::ManualTimer>();
    auto configured = account.configure(
        "http://127.0.0.1:" + std::to_string(rpc_->port()) + "/",
        "http://127.0.0.1:" + std::to_string(objects_->port()) + "/",
        "ws://127.0.0.1:" + std::to_string(relay_->port()) + "/", store_path(name), store_key(), log::Level::Trace,
        [](log::Level, std::string_view text) { log_lines().add(text); }, seen.callbacks(extend), std::move(options));
    ASSERT_TRUE(configured.has_value()) << configured.error();
    ASSERT_TRUE(seen.wait([&] { return seen.connects >= 1; }));
  }

  // Runs `body` in one transaction on the account's own store connection.
  template <class Body>
  auto in_store(account::Account& account, Body body) {
    return storage::Transaction::run(*account.storage()->load(), body);
  }

  std::unique_ptr<vumo::devnet::RelayServer> relay_;
  std::unique_ptr<vumo::devnet::RpcServer> rpc_;
  std::unique_ptr<vumo::devnet::ObjectServer> objects_;
  std::filesystem::path directory_;
};

// Blocking callers of the operations, as the flat interface waits for them.
inline Result<Bytes> open_inbox(account::Account& account, std::int64_t expires) {
  auto [completion, receiver] = account::deliver_result<Bytes>();
  account::Account::inbox_open(account.parts(), expires, std::move(completion));
  return receiver.wait();
}

inline Result<void> close_inbox(account::Account& account, const Bytes& address) {
  auto [completion, receiver] = account::deliver_result<void>();
  account::Account::inbox_close(account.parts(), address, std::move(completion));
  return receiver.wait();
}

}  // namespace account_test
