#pragma once

// Conversations between real accounts on the local network, for the end-to-end tests and the
// messaging benchmark: the devnet's services and a store directory owned by one object rather
// than by a test fixture, callbacks that record every kind of message with waits that end as
// soon as it arrived, and the three steps that give two accounts a conversation. A failing
// step throws std::runtime_error, which a test reports as its failure and which ends a
// benchmark. The store key and the process's log sink are the account tests' own
// (devnet_fixture.hpp).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "account/operation.hpp"
#include "crypto/primitives.hpp"
#include "devnet_fixture.hpp"
#include "message/content.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "time/ntp.hpp"
#include "vumo/test/scaled.hpp"

namespace e2e_devnet {

using namespace std::chrono_literals;
namespace account = vumo::core::account;
namespace message = vumo::core::message;
using Bytes = std::vector<std::uint8_t>;
using vumo::core::Result;

// How long any one awaited event may take before a test gives up on it.
inline constexpr auto kPatience = vumo::test::scaled(20s);

using account::testing::log_recorder;
using account::testing::recording_log;
using account::testing::store_key;

// The text of a chat message, or empty for any other content.
inline std::string chat_text(const message::Content& content) {
  const auto* chat = content.get_if<message::Chat>();
  return chat == nullptr ? std::string() : chat->message;
}

inline message::Content chat(std::string text) {
  message::Chat made;
  made.header.id = vumo::core::crypto::random_bytes(message::kContentIdSize);
  made.header.issued = vumo::core::time::ntp::network_now_unix_seconds();
  made.message = std::move(text);
  return made;
}

// What one account's callbacks saw. It must outlive the account it observes.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  int connects = 0;
  std::vector<Bytes> acknowledged;
  std::vector<account::ReceivedMessage> messages;
  std::vector<account::KeyPackage> key_packages;
  std::vector<account::Welcome> welcomes;
  std::vector<account::Commit> commits;
  // Called on the callback's thread before the message is recorded (the benchmark's clock).
  std::function<void(const account::ReceivedMessage&)> on_message;

  std::shared_ptr<const account::AccountCallbacks> callbacks() {
    auto made = std::make_shared<account::AccountCallbacks>();
    made->on_connect = [this] { record([this] { ++connects; }); };
    made->on_acknowledgement = [this](Bytes reference) { record([&] { acknowledged.push_back(std::move(reference)); }); };
    made->on_message = [this](account::ReceivedMessage received) {
      if (on_message) on_message(received);
      record([&] { messages.push_back(std::move(received)); });
    };
    made->on_key_package = [this](account::KeyPackage key_package) {
      record([&] { key_packages.push_back(std::move(key_package)); });
    };
    made->on_welcome = [this](account::Welcome welcome) { record([&] { welcomes.push_back(std::move(welcome)); }); };
    made->on_commit = [this](account::Commit commit) { record([&] { commits.push_back(std::move(commit)); }); };
    return made;
  }

  template <class Change>
  void record(Change change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }

  // Waits until `predicate` holds under the lock; throws after kPatience.
  template <class Predicate>
  void wait(const std::string& what, Predicate predicate) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kPatience, predicate)) throw std::runtime_error("gave up waiting for " + what);
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> result;
    for (const auto& received : messages) result.push_back(chat_text(received.content));
    return result;
  }
  std::size_t message_count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  // Waits until every one of these references was acknowledged, in any order.
  void wait_acknowledged(const std::vector<Bytes>& references) {
    wait("acknowledgements", [&] {
      return std::all_of(references.begin(), references.end(), [&](const Bytes& reference) {
        return std::find(acknowledged.begin(), acknowledged.end(), reference) != acknowledged.end();
      });
    });
  }
};

// Starts an operation with a fresh completion and waits for its result; throws on an error.
template <class T, class Start>
T await_operation(const std::string& what, Start start) {
  auto [completion, receiver] = account::deliver_result<T>();
  start(std::move(completion));
  auto result = receiver.wait_until(std::chrono::steady_clock::now() + kPatience);
  if (!result) throw std::runtime_error(what + " failed: " + result.error().name());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Sends one chat message and waits until the account has handed it to the relay client.
// Returns the content's id, which the relay's acknowledgement carries back.
inline Bytes send_chat(account::Account& from, const Bytes& recipient, std::string text) {
  auto content = chat(std::move(text));
  Bytes id(content.id().begin(), content.id().end());
  await_operation<void>("message send", [&](account::Completion<void> done) {
    account::Account::message_send(from.parts(), recipient, content, std::move(done));
  });
  return id;
}

// A conversation between two accounts: each one's own inbox and the group they share.
struct Conversation {
  Bytes requester_inbox;
  Bytes peer_inbox;
  Bytes group;
};

inline Bytes open_inbox(account::Account& owner) {
  return await_operation<Bytes>("inbox open", [&](account::Completion<Bytes> done) {
    account::Account::inbox_open(owner.parts(), 0, std::move(done));
  });
}

// The peer establishes a group with the key package it received on `peer_inbox`, the
// requester accepts the welcome on `requester_inbox`; both must name the same group.
inline Bytes establish_and_accept(account::Account& requester, Observed& requester_seen, const Bytes& requester_inbox,
                                  account::Account& peer, const Bytes& peer_inbox,
                                  const account::KeyPackage& key_package) {
  const Bytes group = await_operation<Bytes>("connection establish", [&](account::Completion<Bytes> done) {
    account::Account::connection_establish(peer.parts(), peer_inbox, key_package, std::move(done));
  });
  account::Welcome welcome;
  requester_seen.wait("the welcome", [&] {
    const auto found = std::find_if(requester_seen.welcomes.begin(), requester_seen.welcomes.end(),
                                    [&](const account::Welcome& seen) { return seen.recipient == requester_inbox; });
    if (found == requester_seen.welcomes.end()) return false;
    welcome = *found;
    return true;
  });
  const Bytes joined = await_operation<Bytes>("connection accept", [&](account::Completion<Bytes> done) {
    account::Account::connection_accept(requester.parts(), requester_inbox, welcome, std::move(done));
  });
  if (joined != group) throw std::runtime_error("the two sides joined different groups");
  return group;
}

// Negotiate, establish, accept: the requester offers a key package from a new inbox to the
// peer's new inbox.
inline Conversation connect_accounts(account::Account& requester, Observed& requester_seen, account::Account& peer,
                                     Observed& peer_seen) {
  Conversation made;
  made.requester_inbox = open_inbox(requester);
  made.peer_inbox = open_inbox(peer);
  await_operation<void>("connection negotiate", [&](account::Completion<void> done) {
    account::Account::connection_negotiate(requester.parts(), made.requester_inbox, made.peer_inbox, 0,
                                           std::move(done));
  });
  account::KeyPackage key_package;
  peer_seen.wait("the key package", [&] {
    const auto found = std::find_if(peer_seen.key_packages.begin(), peer_seen.key_packages.end(),
                                    [&](const account::KeyPackage& seen) { return seen.sender == made.requester_inbox; });
    if (found == peer_seen.key_packages.end()) return false;
    key_package = *found;
    return true;
  });
  made.group = establish_and_accept(requester, requester_seen, made.requester_inbox, peer, made.peer_inbox, key_package);
  return made;
}

// Outbox rows of an account's open store whose sequence lies within [low, high].
inline std::int64_t outbox_rows(account::Account& owner, std::uint64_t low, std::uint64_t high) {
  auto store = owner.storage()->load();
  if (!store) throw std::runtime_error("the account has no store");
  auto counted = vumo::core::storage::Transaction::run(*store, [&](vumo::core::storage::Connection& connection)
                                                                   -> Result<std::int64_t> {
    namespace statement = vumo::core::storage::statement;
    auto prepared = statement::prepare(connection, "SELECT COUNT(*) FROM outbox WHERE sequence >= ?1 AND sequence <= ?2;");
    if (!prepared) return vumo::core::fail(prepared.error());
    if (auto bound = statement::bind_integer(*prepared, 1, static_cast<std::int64_t>(low)); !bound) {
      return vumo::core::fail(bound.error());
    }
    if (auto bound = statement::bind_integer(*prepared, 2, static_cast<std::int64_t>(high)); !bound) {
      return vumo::core::fail(bound.error());
    }
    auto row = statement::step_row(*prepared);
    if (!row) return vumo::core::fail(row.error());
    auto value = statement::column_integer_optional(*prepared, 0);
    if (!value) return vumo::core::fail(value.error());
    return value->value_or(0);
  });
  if (!counted) throw std::runtime_error("outbox count failed: " + counted.error().name());
  return *counted;
}

// The devnet's services and a store directory, with a configure that waits for the
// account's first connect (the end of its first pass over stored work).
class Devnet : public account::testing::DevnetServices {
 public:
  explicit Devnet(const std::string& name) : DevnetServices("vumo_e2e_" + name) {}

  vumo::devnet::RelayServer& relay() { return *relay_; }

  void configure(account::Account& owner, const std::string& name, Observed& seen,
                 vumo::core::log::Level level = vumo::core::log::Level::Debug, account::UpkeepOptions upkeep = {}) {
    const int connects_before = [&] {
      std::lock_guard lock(seen.mutex);
      return seen.connects;
    }();
    auto configured = DevnetServices::configure(owner, name, seen.callbacks(), recording_log(), level, store_key, {},
                                                std::move(upkeep));
    if (!configured) throw std::runtime_error("configure failed: " + configured.error().name());
    seen.wait("the first connect", [&] { return seen.connects > connects_before; });
  }
};

}  // namespace e2e_devnet
