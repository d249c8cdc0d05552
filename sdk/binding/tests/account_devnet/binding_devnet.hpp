#pragma once

// Binding accounts against a devnet process of the test's own, with the binding's log lines
// captured instead of printed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "account/bridge.hpp"
#include "devnet_accounts.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::binding::testing {

using namespace std::chrono_literals;

// Lines that reached the binding's logger, and a way to wait for what a callback records.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<account::LogLevel, std::string>> lines;

  template <class Predicate>
  bool wait(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), predicate);
  }
  template <class Change>
  void update(Change change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
  bool logged(account::LogLevel level, const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& [seen, text] : lines)
      if (seen == level && text.find(part) != std::string::npos) return true;
    return false;
  }
};

class BindingDevnet : public interface::testing::DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    account::setLogFunc([this](account::LogLevel level, std::string_view text) {
      log_.update([&] { log_.lines.emplace_back(level, std::string(text)); });
    });
  }
  void TearDown() override {
    account::setLogFunc({});
    DevnetAccounts::TearDown();
  }

  account::Target devnet() const { return {rpc_endpoint(), object_endpoint(), message_endpoint()}; }

  account::Config config(const std::string& name) const {
    account::Config made;
    made.StorageKey = Bytes(32, 0x5a);
    made.StoragePath = store_path(name);
    made.Environment = devnet();
    // The SDK writes some lines at this level on every connection (the level is process-wide).
    made.LogLevel = LOG_INFO;
    made.SkipSetup = true;
    return made;
  }

  // Ends the devnet early: the accounts lose their relay.
  void stopDevnet() { DevnetAccounts::stopDevnet(SIGTERM); }

  // The devnet's services with a relay URL on a loopback port that nothing listens on.
  account::Target withoutRelay() const {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    return {rpc_endpoint(), object_endpoint(), "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"};
  }

  Recorder log_;
};

}  // namespace vumo::binding::testing
