#pragma once

// Two accounts through vumo.h alone, each on its own SQLCipher store, talking through the
// devnet's relay run in this process (so that a test can restart it) behind a TCP proxy that
// puts the link at fault; and the peer program in a child process, for the tests that kill
// one side with SIGKILL.


#include <gtest/gtest.h>
#include <sqlcipher4/sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account_still_chat.hpp"
#include "account_still_proxy.hpp"
#include "child_process.hpp"
#include "devnet_accounts.hpp"
#include "relay_server.hpp"
#include "vumo.h"
#include "vumo/test/scaled.hpp"


namespace vumo::interface::testing {

using namespace std::chrono_literals;

// How long one awaited event may take. A link that goes silent is noticed by the client's
// 30 s read timeout, so waits across such a fault get that (unscaled: it is the product's) on
// top.
inline constexpr auto kPatience = vumo::test::scaled(30s);
inline constexpr auto kAcrossSilence = 30s + vumo::test::scaled(45s);

// What one account's callbacks saw. Must outlive the account.
struct Side {
  std::mutex mutex;
  std::condition_variable changed;
  int connects = 0;
  int acknowledgements = 0;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> sequences;
  std::vector<vumo_key_package*> key_packages;
  std::vector<vumo_welcome*> welcomes;

  ~Side() {
    for (auto* key_package : key_packages) vumo_key_package_destroy(key_package);
    for (auto* welcome : welcomes) vumo_welcome_destroy(welcome);
  }

  template <class Predicate>
  bool wait(Predicate predicate, std::chrono::seconds patience = kPatience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, predicate);
  }
  template <class Change>
  void record(Change change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
  int connect_count() {
    std::lock_guard lock(mutex);
    return connects;
  }
  std::size_t message_count() {
    std::lock_guard lock(mutex);
    return texts.size();
  }

  static Side& of(void* user_data) { return *static_cast<Side*>(user_data); }
  static vumo_account_callbacks callbacks() {
    vumo_account_callbacks made{};
    made.on_connect = [](void* user_data) { of(user_data).record([&] { ++of(user_data).connects; }); };
    made.on_disconnect = [](void*, vumo_status) {};
    made.on_acknowledgement = [](void* user_data, vumo_reference* reference) {
      vumo_reference_destroy(reference);
      of(user_data).record([&] { ++of(user_data).acknowledgements; });
    };
    made.on_error = [](void*, vumo_reference* reference, vumo_status) { vumo_reference_destroy(reference); };
    made.on_message = [](void* user_data, vumo_message* message) {
      std::string text = chat_text_of(message);
      const auto sequence = vumo_message_sequence(message);
      vumo_message_destroy(message);
      auto& peer = of(user_data);
      peer.record([&] {
        peer.texts.push_back(std::move(text));
        peer.sequences.push_back(sequence);
      });
    };
    made.on_commit = [](void*, vumo_commit* commit) { vumo_commit_destroy(commit); };
    made.on_key_package = [](void* user_data, vumo_key_package* key_package) {
      of(user_data).record([&] { of(user_data).key_packages.push_back(key_package); });
    };
    made.on_welcome = [](void* user_data, vumo_welcome* welcome) {
      of(user_data).record([&] { of(user_data).welcomes.push_back(welcome); });
    };
    made.on_log = [](vumo_log_entry* entry) { vumo_log_entry_destroy(entry); };
    return made;
  }
};

struct KeyRelease {
  void operator()(vumo_signing_public_key* key) const { vumo_signing_public_key_destroy(key); }
};
using OwnedKey = std::unique_ptr<vumo_signing_public_key, KeyRelease>;

inline OwnedKey group_key(const std::vector<std::uint8_t>& bytes) {
  vumo_signing_public_key* key = nullptr;
  if (vumo_signing_public_key_from_bytes(&key, bytes.data(), bytes.size()) != STATUS_OK) return nullptr;
  return OwnedKey(key);
}

// The texts "<prefix>1" ... "<prefix><count>".
inline std::vector<std::string> numbered(const std::string& prefix, int first, int last) {
  std::vector<std::string> texts;
  for (int i = first; i <= last; ++i) texts.push_back(prefix + std::to_string(i));
  return texts;
}

// Rows of a store's outbox, read through a connection of the test's own beside the account's.
inline std::int64_t outbox_rows(const std::string& store, const std::vector<std::uint8_t>& key) {
  sqlite3* handle = nullptr;
  std::int64_t rows = -1;
  if (sqlite3_open_v2(store.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_key(handle, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
      sqlite3_busy_timeout(handle, 5000) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM outbox;", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return rows;
}

// The rows of a store's inbox as (event code, sequence), read through a connection of the
// test's own.
inline std::vector<std::pair<std::int64_t, std::int64_t>> inbox_rows(const std::string& store,
                                                              const std::vector<std::uint8_t>& key) {
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(store.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_key(handle, key.data(), static_cast<int>(key.size())) == SQLITE_OK &&
      sqlite3_busy_timeout(handle, 5000) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT event, sequence FROM inbox ORDER BY sequence;", -1, &statement,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return rows;
}

inline std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string text = whole.str();
  std::vector<std::string> lines;
  // A last line without its newline was cut short by a kill: not recorded.
  for (std::size_t begin = 0, end = text.find('\n'); end != std::string::npos;
       begin = end + 1, end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
  }
  return lines;
}

inline std::string file_tail(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string text = whole.str();
  return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

// The devnet process's rpc service and object store, its relay replaced by one run in this
// process with the proxy before it, and accounts configured against them (released before the
// relay and the proxy go).
class StillHolds : public DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    relay_.start();
    proxy_ = std::make_unique<TcpProxy>(relay_.port());
  }
  void TearDown() override {
    for (auto* account : accounts_) EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    accounts_.clear();
    proxy_.reset();
    relay_.stop();
    DevnetAccounts::TearDown();
  }

  std::string relay_endpoint() const { return "ws://127.0.0.1:" + std::to_string(proxy_->port()) + "/"; }

  vumo_account* connected(const std::string& store, Side& peer) {
    const vumo_account_callbacks callbacks = Side::callbacks();
    vumo_account* account = vumo_account_init();
    accounts_.push_back(account);
    EXPECT_EQ(vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(),
                                     relay_endpoint().c_str(), store_path(store).c_str(), store_key_.data(),
                                     store_key_.size(), LOG_WARN, &callbacks, &peer),
              STATUS_OK);
    EXPECT_TRUE(peer.wait([&] { return peer.connects >= 1; }));
    return account;
  }

  // Ends an account before the test does (its store stays for a child process).
  void release(vumo_account* account) {
    std::erase(accounts_, account);
    EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
  }

  // A configure of a new account on `store`; the account is destroyed unless it succeeded.
  vumo_status configure_another(const std::string& store, Side& seen, vumo_account** kept = nullptr) {
    const vumo_account_callbacks callbacks = Side::callbacks();
    vumo_account* account = vumo_account_init();
    const vumo_status status =
        vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(), relay_endpoint().c_str(),
                               store_path(store).c_str(), store_key_.data(), store_key_.size(), LOG_WARN,
                               &callbacks, &seen);
    if (status == STATUS_OK && kept != nullptr) {
      accounts_.push_back(account);
      *kept = account;
    } else {
      EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    }
    return status;
  }

  bool opens_with_key(const std::string& store) {
    bool opens = false;
    return vumo_storage_opens_with_key(store_path(store).c_str(), store_key_.data(), store_key_.size(), &opens) ==
               STATUS_OK &&
           opens;
  }

  // Negotiate, establish, accept: the group that `requester` (the sending side in these
  // tests) and `peer` share, as 33 address bytes.
  std::vector<std::uint8_t> conversation(vumo_account* requester, Side& requester_seen, vumo_account* peer,
                                         Side& peer_seen) {
    vumo_signing_public_key *requester_inbox = nullptr, *peer_inbox = nullptr, *group = nullptr, *joined = nullptr;
    std::vector<std::uint8_t> bytes(33);
    EXPECT_EQ(vumo_account_inbox_open(requester, 0, &requester_inbox), STATUS_OK);
    EXPECT_EQ(vumo_account_inbox_open(peer, 0, &peer_inbox), STATUS_OK);
    EXPECT_EQ(vumo_account_connection_negotiate(requester, requester_inbox, peer_inbox, 0), STATUS_OK);
    EXPECT_TRUE(peer_seen.wait([&] { return !peer_seen.key_packages.empty(); }));
    if (!peer_seen.key_packages.empty()) {
      EXPECT_EQ(vumo_account_connection_establish(peer, peer_inbox, peer_seen.key_packages.front(), &group), STATUS_OK);
    }
    EXPECT_TRUE(requester_seen.wait([&] { return !requester_seen.welcomes.empty(); }));
    if (!requester_seen.welcomes.empty()) {
      EXPECT_EQ(vumo_account_connection_accept(requester, requester_inbox, requester_seen.welcomes.front(), &joined),
                STATUS_OK);
    }
    EXPECT_TRUE(group != nullptr && joined != nullptr && vumo_signing_public_key_matches(group, joined));
    if (group != nullptr) {
      EXPECT_EQ(vumo_signing_public_key_as_bytes(group, bytes.data(), bytes.size()), STATUS_OK);
    }
    for (auto* key : {requester_inbox, peer_inbox, group, joined}) vumo_signing_public_key_destroy(key);
    return bytes;
  }

  // Waits until the store's outbox is empty: every message the relay took is acknowledged.
  ::testing::AssertionResult outbox_empties(const std::string& store) {
    const auto deadline = std::chrono::steady_clock::now() + kAcrossSilence;
    std::int64_t rows = -1;
    while ((rows = outbox_rows(store_path(store), store_key_)) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    if (rows == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << store << " keeps " << rows << " outbox rows";
  }

  // A peer process that fails the test when the sanitizers reported anything in it, killed
  // or not.
  class Peer : public vumo::testing::ChildProcess {
   public:
    using ChildProcess::ChildProcess;
    ~Peer() {
      kill_now();
      EXPECT_EQ(sanitizer_reports(), "") << "the peer process's sanitizer reports";
    }
  };

  // The peer program (account_still_peer_main.cpp) in a child process.
  std::unique_ptr<Peer> start_peer(const std::string& store, const std::string& record, std::vector<std::string> role) {
    std::vector<std::string> arguments{store_path(store), rpc_endpoint(), object_endpoint(), relay_endpoint(),
                                       store_path(record)};
    arguments.insert(arguments.end(), role.begin(), role.end());
    return std::make_unique<Peer>(
        VUMO_STILL_PEER, arguments, std::vector<std::string>{"VUMO_STILL_STORE_KEY=" + hex_of(store_key_)},
        store_path("peer.log"));
  }

  std::vector<std::uint8_t> store_key_ = std::vector<std::uint8_t>(32, 0x5a);
  vumo::devnet::RelayServer relay_{vumo::devnet::RelayOptions{}};
  std::unique_ptr<TcpProxy> proxy_;
  // Declared before the accounts' list, so that they outlive every account.
  Side sender_;
  Side receiver_;
  std::vector<vumo_account*> accounts_;
};

}  // namespace vumo::interface::testing
