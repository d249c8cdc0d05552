#pragma once

// The devnet's relay, rpc and object services on 127.0.0.1 (ephemeral ports) and a
// temporary directory for the accounts' stores, all gone with the object. Shared by the
// account tests' fixture, the end-to-end tests and the benchmarks; a service that cannot
// start throws std::runtime_error.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "account/account.hpp"
#include "objects/object_server.hpp"
#include "relay_server.hpp"
#include "rpc/rpc_server.hpp"
#include "transport/websocket/timer.hpp"

namespace vumo::core::account::testing {

inline const std::vector<std::uint8_t> store_key(32, 0x5a);

class DevnetServices {
 public:
  // The store directory is named after `name` and the process, so parallel runs never meet.
  explicit DevnetServices(const std::string& name) {
    relay_ = std::make_unique<vumo::devnet::RelayServer>(vumo::devnet::RelayOptions{});
    relay_->start();
    auto rpc = vumo::devnet::RpcServer::start({});
    if (!rpc) throw std::runtime_error("devnet rpc: " + rpc.error());
    rpc_ = std::move(*rpc);
    auto objects = vumo::devnet::ObjectServer::start({});
    if (!objects) throw std::runtime_error("devnet objects: " + objects.error());
    objects_ = std::move(*objects);
    directory_ = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  // The rpc service goes first: a document scan it may still be answering reads the object
  // store (a test's scanner holds it by a plain pointer), as in the devnet's own main.
  ~DevnetServices() {
    rpc_.reset();
    objects_.reset();
    relay_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  DevnetServices(const DevnetServices&) = delete;
  DevnetServices& operator=(const DevnetServices&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::string store_path(const std::string& name) const { return (directory_ / name).string(); }
  std::string rpc_endpoint() const { return "http://127.0.0.1:" + std::to_string(rpc_->port()) + "/"; }
  std::string object_endpoint() const { return "http://127.0.0.1:" + std::to_string(objects_->port()) + "/"; }
  std::string relay_endpoint() const { return "ws://127.0.0.1:" + std::to_string(relay_->port()) + "/"; }

  // Configures `account` on the store `store` of the directory. Neither the metrics tracker
  // nor the upkeep task ticks unless a test hands a timer it moves itself.
  Result<void> configure(Account& account, const std::string& store, std::shared_ptr<const AccountCallbacks> callbacks,
                         LogCallback on_log, log::Level level = log::Level::Debug,
                         const std::vector<std::uint8_t>& key = store_key,
                         std::shared_ptr<transport::websocket::Timer> metrics_timer = {},
                         UpkeepOptions upkeep = {}) const {
    using namespace std::chrono_literals;
    ConfigureOptions options;
    options.rpc.connect_wait = 5s;
    options.metrics_timer =
        metrics_timer ? std::move(metrics_timer) : std::make_shared<transport::websocket::ManualTimer>();
    if (!upkeep.timer) upkeep.timer = std::make_shared<transport::websocket::ManualTimer>();
    options.upkeep = std::move(upkeep);
    return account.configure(rpc_endpoint(), object_endpoint(), relay_endpoint(), store_path(store), key, level,
                             std::move(on_log), std::move(callbacks), std::move(options));
  }

 protected:
  std::unique_ptr<vumo::devnet::RelayServer> relay_;
  std::unique_ptr<vumo::devnet::RpcServer> rpc_;
  std::unique_ptr<vumo::devnet::ObjectServer> objects_;
  std::filesystem::path directory_;
};

}  // namespace vumo::core::account::testing
