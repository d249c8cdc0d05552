/*
 * Drives an account's inbox in tests without a network: builders make inbound events, the fixture
 * passes them to enqueue and drain, and the recorder keeps what the callbacks deliver. SetUp opens
 * the account's store and puts it in a slot that the parts share, so the helpers and the inbox
 * code work on one connection. Key package events work right after SetUp, while encrypting a group
 * message first needs connect_group, which opens the peer's store and joins both sides to one
 * group. TearDown closes whichever stores were opened.
 */
#pragma once

// An account's parts on a real store, callbacks that record what reached them, and a peer
// on a second real store that shares an MLS group with the account, so that its group
// messages are really encrypted.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <flatbuffers/flatbuffers.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../storage/store_test_support.hpp"
#include "account/callbacks.hpp"
#include "account/inbox.hpp"
#include "account/messaging_event.hpp"
#include "account/parts.hpp"
#include "e2e/e2e.hpp"
#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"
#include "../hashgraph/operation_builder.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "relay_bodies.hpp"
#include "storage/identity_queries.hpp"
#include "storage/inbox_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "transport/relay_generated.h"
#include "transport/websocket/events.hpp"

namespace inbox_test {

using namespace vumo::core;
using account::inbox::EnqueueOutcome;
using storage::Connection;
using storage_test::LogCapture;
using storage_test::TempDir;
using transport::websocket::InboundMessage;
using Bytes = std::vector<std::uint8_t>;
using relay_bodies::chat;
using relay_bodies::discovery_response_to;
using relay_bodies::envelope_of;
using relay_bodies::finished;
using relay_bodies::message_body;
using relay_bodies::pairing_response_from;

// Vectors must be written before the table that refers to them is begun, hence the offsets first.
// Without `push` its offset stays null and the field is left out of the table; an engaged but
// empty `push` still writes a vector of length zero.
inline Bytes key_package_body(const Bytes& package, const Bytes& send, const std::optional<Bytes>& push = {}) {
  flatbuffers::FlatBufferBuilder builder;
  auto package_offset = builder.CreateVector(package);
  auto send_offset = builder.CreateVector(send);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> push_offset;
  if (push) push_offset = builder.CreateVector(*push);
  builder.Finish(vumo::relay::CreateKeyPackageBody(builder, package_offset, send_offset, push_offset));
  return finished(builder);
}

// What the callbacks saw, in order, as "kind:sequence" and the records themselves.
struct Recorder {
  // Guards the vectors below. Only seen() takes it for a reader, so a test that reads the records
  // directly must do so while no callback can run, or lock it itself.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<account::ReceivedMessage> messages;
  std::vector<account::Commit> commits;
  std::vector<account::KeyPackage> key_packages;
  std::vector<account::Welcome> welcomes;

  // The lambdas hold a plain `this`, and the shared pointer does not keep the recorder alive, so
  // the recorder must outlive every holder of the callbacks.
  std::shared_ptr<const account::AccountCallbacks> callbacks() {
    auto made = std::make_shared<account::AccountCallbacks>();
    made->on_message = [this](account::ReceivedMessage message) {
      std::lock_guard lock(mutex);
      // The sequence is read before the record is moved away on the next line.
      events.push_back("message:" + std::to_string(message.sequence));
      messages.push_back(std::move(message));
    };
    made->on_commit = [this](account::Commit commit) {
      std::lock_guard lock(mutex);
      events.push_back("commit:" + std::to_string(commit.sequence));
      commits.push_back(std::move(commit));
    };
    made->on_key_package = [this](account::KeyPackage key_package) {
      std::lock_guard lock(mutex);
      events.push_back("key package:" + std::to_string(key_package.sequence));
      key_packages.push_back(std::move(key_package));
    };
    made->on_welcome = [this](account::Welcome welcome) {
      std::lock_guard lock(mutex);
      events.push_back("welcome:" + std::to_string(welcome.sequence));
      welcomes.push_back(std::move(welcome));
    };
    return made;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// The account: its store holds its inbox key pair; the peer writes to that inbox and, once
// `connect_group` has run, to a group both of them are members of.
class AccountInbox : public ::testing::Test {
 protected:
  // The store goes into the slot before the first transaction, because store() dereferences the
  // slot. A failed assertion here skips the test body but not TearDown.
  void SetUp() override {
    auto opened = Connection::open(dir_.file("account.db"), storage_test::store_key());
    ASSERT_TRUE(opened) << opened.error();
    storage_->store(std::make_shared<Connection>(std::move(*opened)));
    ASSERT_TRUE(in_transaction([&](Connection& c) { return storage::query::keypair_signing_create(c, own_, 128, 1); }));
    // The fields are positional. The transport slots are new and nothing here fills them; the
    // storage slot is the one store() reads.
    parts_ = account::AccountParts{context_.get_executor(),
                                   storage_,
                                   account::make_slot<transport::websocket::Websocket>(),
                                   account::make_slot<transport::rpc::Rpc>(),
                                   nullptr,
                                   recorder_.callbacks(),
                                   std::make_shared<account::inbox::InboxState>()};
  }
  void TearDown() override {
    // The peer's store exists only after connect_group, and the slot is empty if SetUp failed to
    // open the account's, so both are checked.
    if (peer_store_) Connection::close(std::move(*peer_store_));
    if (auto connection = storage_->take()) Connection::close(std::move(*connection));
  }

  // Valid only while the slot is filled: after SetUp has stored the connection and before TearDown
  // takes it.
  Connection& store() { return *storage_->load(); }

  // The result type is the body's own, so a lambda that returns both errors and results must spell
  // out its Result type, as known_pair does.
  template <class Body>
  std::invoke_result_t<Body&, Connection&> in_transaction(Body body) {
    return storage::Transaction::run(store(), body);
  }

  std::int64_t integer(const std::string& sql) { return storage_test::query_integer(store(), sql); }
  std::string text(const std::string& sql) { return storage_test::query_text(store(), sql); }

  // The pair state a sender of ours starts with: sequence_rx 0.
  void known_pair(const Bytes& sender, const Bytes& recipient) {
    // A failed assertion returns from this helper only; the calling test goes on unless it checks
    // for a fatal failure. The same holds for receive and connect_group.
    ASSERT_TRUE(in_transaction([&](Connection& c) -> Result<void> {
      if (auto interned = storage::query::address_create(c, sender); !interned) return interned;
      if (auto interned = storage::query::address_create(c, recipient); !interned) return interned;
      return storage::query::metrics_create(c, sender, recipient, 1, 0);
    }));
  }

  static InboundMessage event(const Bytes& sender, const Bytes& recipient, std::uint64_t sequence, std::uint8_t type,
                              Bytes content) {
    // The fourth field rises with the sequence: sequence 5 gives 1'700'000'005.
    return InboundMessage{sender, recipient, std::move(content), 1'700'000'000 + static_cast<std::int64_t>(sequence),
                          sequence, type};
  }
  // A key package event from the peer's inbox to ours: needs no group.
  InboundMessage key_package(std::uint64_t sequence, const Bytes& from = {}) {
    // An empty `from` selects the peer's key, so an empty sender needs event() directly. The
    // package is a single byte, the low eight bits of the sequence: 3 gives {3}, and so does 259.
    return event(from.empty() ? peer_.public_key : from, own_.public_key, sequence, 4,
                 key_package_body(Bytes{static_cast<std::uint8_t>(sequence)}, Bytes{'s'}));
  }

  Result<EnqueueOutcome> enqueue(const InboundMessage& message) {
    // Does not drain, so a test can look at the outcome and the stored rows before anything is
    // delivered.
    return account::inbox::enqueue(store(), *parts_.inbox, message);
  }
  // Enqueues and drains when the message was next in order, as the message handler does.
  void receive(const InboundMessage& message) {
    auto outcome = enqueue(message);
    ASSERT_TRUE(outcome) << outcome.error();
    if (*outcome == EnqueueOutcome::Next) account::inbox::drain(parts_);
  }

  // Peer and account in one MLS group at `group_`, recorded in the account's store as a
  // connection group of the two.
  void connect_group() {
    // Needed before encrypted(), and meant to run once per test, since it opens the peer's store
    // and creates both sides' group state.
    auto peer = Connection::open(dir_.file("peer.db"), storage_test::store_key());
    ASSERT_TRUE(peer) << peer.error();
    // Kept in the member at once, so that TearDown closes it even if a later step fails.
    peer_store_.emplace(std::move(*peer));
    // Made in the account's own store, because joining from the welcome needs the private keys
    // that belong to this package.
    auto package = in_transaction([&](Connection& c) { return crypto::e2e::mls_key_package_create(c, own_); });
    ASSERT_TRUE(package) << package.error();
    auto created = storage::Transaction::run(*peer_store_, [&](Connection& c) -> Result<crypto::e2e::GroupCreated> {
      // The peer's key pair is stored before it creates the group with the account's package as
      // the other member; the result carries the welcome used below.
      if (auto stored = storage::query::keypair_signing_create(c, peer_, 128, 1); !stored) return fail(stored.error());
      return crypto::e2e::mls_group_create_with_members(c, group_, peer_, package->key_package);
    });
    ASSERT_TRUE(created) << created.error();
    // Joining and recording the group with its two members share one transaction, and the first
    // error ends the body.
    auto joined = in_transaction([&](Connection& c) -> Result<void> {
      auto group = crypto::e2e::mls_group_create_from_welcome(c, created->welcome);
      if (!group) return fail(group.error());
      if (auto made = storage::query::group_create(c, group_); !made) return made;
      if (auto made = storage::query::member_create(c, group_, own_.public_key); !made) return made;
      return storage::query::member_create(c, group_, peer_.public_key);
    });
    ASSERT_TRUE(joined) << joined.error();
  }

  // A group message the peer encrypts now (its sending ratchet moves on).
  Bytes encrypted(const Bytes& plaintext) {
    // Encrypting the same plaintext twice gives two different messages, so a test of duplicate
    // delivery must reuse the bytes of one call.
    auto sealed = storage::Transaction::run(*peer_store_, [&](Connection& c) {
      return crypto::e2e::mls_group_encrypt(c, group_, peer_, plaintext);
    });
    // A fatal assertion cannot be used in a function that returns a value; on failure the test is
    // marked failed and continues with empty bytes.
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? message_body(*sealed) : Bytes{};
  }
  InboundMessage group_message(std::uint64_t sequence, const Bytes& content) {
    // The recipient is the group, not the account's inbox. The content is passed through
    // unchanged, so it need not come from encrypted().
    return event(peer_.public_key, group_, sequence, 2, content);
  }

  // Declared first and so destroyed last, after the members that use files in it.
  TempDir dir_;
  // Nothing here runs it: work posted to its executor waits until a test does.
  boost::asio::io_context context_;
  account::SharedSlot<Connection> storage_ = account::make_slot<Connection>();
  // Declared before `parts_`, so it outlives the callbacks held there that point back to it.
  Recorder recorder_;
  account::AccountParts parts_;
  keypair::SigningKeyPair own_ = keypair::SigningKeyPair::generate();
  keypair::SigningKeyPair peer_ = keypair::SigningKeyPair::generate();
  // Only the public half is kept, as a fresh group identifier for each test.
  Bytes group_ = keypair::SigningKeyPair::generate().public_key;
  std::optional<Connection> peer_store_;
};

}  // namespace inbox_test
