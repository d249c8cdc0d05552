// Connection negotiate, establish and accept where they stop before the relay: on a real
// store, with the relay client's slot left empty.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "account/account.hpp"
#include "account/out_of_band.hpp"
#include "e2e/e2e.hpp"
#include "encoding/hex.hpp"
#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "storage/messaging_queries.hpp"
#include "time/ntp.hpp"
#include "transport/relay_generated.h"
#include "storage/identity_queries.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "token/token.hpp"

namespace {

using namespace vumo::core;
using account::Account;
using Bytes = std::vector<std::uint8_t>;
using keypair::SigningKeyPair;

// Reads the first column of the first row as an integer. A statement that fails, no row and a NULL
// all give -1, which no count can be, so a broken query fails the comparison instead of passing as
// zero. It also serves single values such as a role or a timestamp.
std::int64_t count(storage::Connection& connection, const std::string& sql) {
  auto statement = storage::statement::prepare(connection, sql);
  if (!statement) return -1;
  auto row = storage::statement::step_row(*statement);
  if (!row || !*row) return -1;
  auto value = storage::statement::column_integer_optional(*statement, 0);
  return value && *value ? **value : -1;
}

// Failure, no row and NULL all become empty bytes. The payload check further down then fails in
// its verifier, so an empty answer does not pass for a stored message.
Bytes column_blob(storage::Connection& connection, const std::string& sql) {
  auto statement = storage::statement::prepare(connection, sql);
  if (!statement) return {};
  auto row = storage::statement::step_row(*statement);
  if (!row || !*row) return {};
  auto value = storage::statement::column_blob_optional(*statement, 0);
  return value && *value ? **value : Bytes{};
}

// Warn lines of the operations; the sink is process-wide and this binary configures no account.
struct Warnings {
  // Operations log from pool threads while the test thread searches the lines, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<std::string> lines;
};
Warnings& warnings() {
  // The static is set up once, so the sink is installed once however many tests run. The record is
  // never deleted: the sink holds a bare pointer to it and may still be called while the process
  // shuts down.
  static Warnings* recorded = [] {
    auto* made = new Warnings;
    log::install_sink(
        [made](log::Level level, std::string_view target, std::string_view text) {
          if (level != log::Level::Warn || target != "vumo_sdk::account::operation") return;
          std::lock_guard lock(made->mutex);
          made->lines.emplace_back(text);
        },
        log::Level::Debug);
    return made;
  }();
  return *recorded;
}
// Compares whole lines, not parts of them. Lines are kept across the tests of one process, so a
// text looked for here should be one that only the checked operation would log.
bool warned(const std::string& line) {
  auto& recorded = warnings();
  std::lock_guard lock(recorded.mutex);
  return std::find(recorded.lines.begin(), recorded.lines.end(), line) != recorded.lines.end();
}

// A flatbuffers vector that was left out of the table is read as a null pointer; here it becomes
// empty bytes, the same as a vector of length zero.
Bytes field(const flatbuffers::Vector<std::uint8_t>* vector) {
  return vector ? Bytes(vector->begin(), vector->end()) : Bytes{};
}

class ConnectionEntries : public ::testing::Test {
 protected:
  // Runs the body in a transaction on whatever store the slot holds at that moment. The slot must
  // be filled: a test that has taken the store out can no longer call this or rows().
  template <class Body>
  auto write(Body body) {
    return storage::Transaction::run(*parts_.storage->load(), body);
  }

  void SetUp() override {
    // Installs the log sink before the test starts any operation, so no warning is missed.
    warnings();
    // The process id and the test name keep tests that run side by side apart. The directory is
    // cleared first in case an earlier run with the same id left one behind.
    directory_ = std::filesystem::temp_directory_path() /
                 ("vumo_connection_entry_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    auto opened = storage::Connection::open((directory_ / "store.db").string(), Bytes(32, 0x5a));
    ASSERT_TRUE(opened.has_value());
    // Of the three client slots only the store's is filled. The relay and rpc slots stay empty
    // through the whole file, which is what makes the operations stop at a known point.
    parts_.storage->store(std::make_shared<storage::Connection>(std::move(*opened)));
    ASSERT_TRUE(write([&](storage::Connection& connection) {
      // This is the one key pair every test starts with, stored under role 128. Later counts build
      // on it: 1 key pair when nothing was added, and 2 with role 128 once a group's key pair has
      // joined it.
      return storage::query::keypair_signing_create(connection, inbox_, 128, 1);
    }).has_value());
  }
  void TearDown() override {
    // The slot is emptied and the pool joined before the directory goes, so no task is still
    // working on the store's files when they are deleted.
    parts_.storage->take();
    runtime_.join();
    std::filesystem::remove_all(directory_);
  }

  std::int64_t rows(const std::string& sql) {
    return *write([&](storage::Connection& connection) -> Result<std::int64_t> { return count(connection, sql); });
  }

  // A key package as another account of `holder` would make it, on a store of its own.
  Bytes key_package_of(const SigningKeyPair& holder) {
    // The second store keeps the rows this makes out of the store under test, whose key package
    // counts the tests compare. It sits in the same directory, so TearDown removes it too.
    auto opened = storage::Connection::open((directory_ / "other.db").string(), Bytes(32, 0x5b));
    EXPECT_TRUE(opened.has_value());
    auto made = storage::Transaction::run(*opened, [&](storage::Connection& connection) {
      return crypto::e2e::mls_key_package_create(connection, holder);
    });
    EXPECT_TRUE(made.has_value());
    return made ? made->key_package : Bytes{};
  }

  // Has to be declared before parts_: members are initialized in declaration order, and parts_
  // takes this pool's executor.
  boost::asio::thread_pool runtime_{2};
  account::AccountParts parts_{runtime_.get_executor(),
                               account::make_slot<storage::Connection>(),
                               account::make_slot<transport::websocket::Websocket>(),
                               account::make_slot<transport::rpc::Rpc>(),
                               std::make_shared<token::Authenticator>(),
                               std::make_shared<const account::AccountCallbacks>(),
                               std::make_shared<account::inbox::InboxState>()};
  SigningKeyPair inbox_ = SigningKeyPair::generate();
  std::filesystem::path directory_;
};

TEST_F(ConnectionEntries, OutOfBandKeyPackageIsStoredWithItsExpiryOnly) {
  const std::int64_t now = 1750000000;
  for (const std::int64_t expires : {std::int64_t{0}, std::int64_t{4102444800}}) {
    // Rows from the first pass are still there in the second, so each pass compares against counts
    // taken just before it instead of fixed numbers.
    const std::int64_t packages = rows("SELECT count(*) FROM mls_key_packages;");
    const std::int64_t expiries = rows("SELECT count(*) FROM ttls WHERE entity_type = 2;");
    auto made = write([&](storage::Connection& connection) {
      return account::negotiate_out_of_band(connection, inbox_.public_key, expires, now);
    });
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->sender, inbox_.public_key);
    // No peer is known in this form, so there is no recipient and no push token, and the sequence
    // stays 0, whereas a negotiation with a known peer counts from 1.
    EXPECT_FALSE(made->recipient.has_value());
    EXPECT_FALSE(made->push.has_value());
    EXPECT_EQ(made->sequence, 0u);
    EXPECT_EQ(made->timestamp, now);
    EXPECT_FALSE(made->package.empty());
    auto token = token::Token::decode(made->send);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->kind(), token::TokenKind::Bearer);
    EXPECT_EQ(rows("SELECT count(*) FROM mls_key_packages;"), packages + 1);
    // An expiry of 0 means none: the first pass adds a key package but no expiry row, and the pass
    // with 4102444800 adds one of each.
    EXPECT_EQ(rows("SELECT count(*) FROM ttls WHERE entity_type = 2;"), expiries + (expires > 0 ? 1 : 0));
  }
  // No key pair at the address: nothing stored.
  const std::int64_t packages = rows("SELECT count(*) FROM mls_key_packages;");
  auto refused = write([&](storage::Connection& connection) {
    return account::negotiate_out_of_band(connection, SigningKeyPair::generate().public_key, 0, now);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SdkErrorKind::KeyPairNotFound);
  EXPECT_EQ(rows("SELECT count(*) FROM mls_key_packages;"), packages);
}

TEST_F(ConnectionEntries, NegotiationStoresItsWorkBeforeTheRelayAndCountsPerPair) {
  const Bytes peer = SigningKeyPair::generate().public_key;
  const std::int64_t expires = 4102444800;
  // The relay client's slot is empty: everything is committed, then the send cannot happen.
  for (const std::int64_t expiry : {std::int64_t{0}, expires}) {
    // Network time is read before and after the call, and the stored timestamp must lie between
    // the two, so the test needs no fixed clock.
    const auto before = time::ntp::network_now_unix_seconds();
    auto [completion, result] = account::deliver_result<void>();
    Account::connection_negotiate(parts_, inbox_.public_key, peer, expiry, completion);
    auto negotiated = result.wait();
    ASSERT_FALSE(negotiated.has_value());
    // This error comes from the empty relay slot, after the transaction was committed. That is why
    // the rows can be checked below although the operation as a whole failed.
    EXPECT_EQ(negotiated.error(), SdkErrorKind::AccountNotConfigured);
    const auto after = time::ntp::network_now_unix_seconds();
    // Both passes use the same pair of addresses, so the counter goes up by one each time: 1 for
    // the pass without expiry, 2 for the one with it. This relies on the order of the loop's list.
    const std::int64_t sequence = expiry == 0 ? 1 : 2;

    auto metrics = write([&](storage::Connection& connection) {
      return storage::query::metrics_sequences(connection, inbox_.public_key, peer);
    });
    ASSERT_TRUE(metrics.has_value() && metrics->has_value());
    // Only the first of the two counters moves; the second stays 0 through both negotiations.
    EXPECT_EQ(**metrics, (storage::SequenceMetrics{sequence, 0}));
    // Each negotiation adds exactly one push key pair, one key package and one outbox row, so
    // after pass n each of these counts is n, the same number as the sequence.
    EXPECT_EQ(rows("SELECT count(*) FROM keypairs WHERE roles = 1024;"), sequence);
    EXPECT_EQ(rows("SELECT count(*) FROM mls_key_packages;"), sequence);

    const std::string newest = " WHERE sequence = " + std::to_string(sequence);
    EXPECT_EQ(rows("SELECT count(*) FROM outbox;"), sequence);
    EXPECT_EQ(rows("SELECT event FROM outbox" + newest), 1);
    // The outbox refers to addresses by row id, so both ends are looked up through the addresses
    // table. The count is 1 only if sender, recipient and the missing reference all match in the
    // same row.
    EXPECT_EQ(rows("SELECT count(*) FROM outbox" + newest + " AND reference IS NULL AND from_address = "
                   "(SELECT id FROM addresses WHERE address = x'" + encoding::hex_encode(inbox_.public_key) +
                   "') AND to_address = (SELECT id FROM addresses WHERE address = x'" + encoding::hex_encode(peer) +
                   "');"),
              1);
    const auto stamped = rows("SELECT timestamp FROM outbox" + newest);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);

    // The stored event is the whole payload, sent as it stands.
    const Bytes payload = *write([&](storage::Connection& connection) -> Result<Bytes> {
      return column_blob(connection, "SELECT message FROM outbox" + newest);
    });
    // GetRoot does no bounds checking, so the bytes are verified first. The content field is a
    // flatbuffer of its own inside the payload; to the outer verifier it is just bytes, so it gets
    // a second verification below.
    flatbuffers::Verifier verifier(payload.data(), payload.size());
    ASSERT_TRUE(verifier.VerifyBuffer<vumo::relay::ProtocolPayload>(nullptr));
    const auto* read = flatbuffers::GetRoot<vumo::relay::ProtocolPayload>(payload.data());
    EXPECT_EQ(read->type_(), 4);
    EXPECT_EQ(read->sequence(), static_cast<std::uint64_t>(sequence));
    EXPECT_EQ(field(read->sender()), inbox_.public_key);
    EXPECT_EQ(field(read->recipient()), peer);
    const Bytes content = field(read->content());
    flatbuffers::Verifier body_verifier(content.data(), content.size());
    ASSERT_TRUE(body_verifier.VerifyBuffer<vumo::relay::KeyPackageBody>(nullptr));
    const auto* body = flatbuffers::GetRoot<vumo::relay::KeyPackageBody>(content.data());
    const Bytes send = field(body->send()), push = field(body->push_reference());
    // The sizes are asserted before byte 1 is read. In both tokens that byte holds the wire type,
    // the same layout the hand-made tokens in the later tests use: version in byte 0, type in byte
    // 1.
    ASSERT_EQ(send.size(), 172u);
    EXPECT_EQ(send[1], static_cast<std::uint8_t>(token::WireType::Bearer));
    ASSERT_EQ(push.size(), 255u);
    EXPECT_EQ(push[1], static_cast<std::uint8_t>(token::WireType::Push));
    const auto package = mls::decode<mls::KeyPackage>(field(body->package()));
    // The stored public key has one leading byte that the leaf node's signature key does not
    // carry, so the comparison starts at the second byte.
    EXPECT_EQ(Bytes(package.leaf_node.signature_key), Bytes(inbox_.public_key.begin() + 1, inbox_.public_key.end()));
    // The push token points at the push key pair that was stored for it.
    const auto push_key = token::Token::push_key_bytes(push);
    ASSERT_TRUE(push_key.has_value());
    // The key taken from the token is looked up by address. If no key pair had been stored for it,
    // the query would find no row and give -1 instead of the role.
    EXPECT_EQ(rows("SELECT roles FROM keypairs WHERE address = (SELECT id FROM addresses WHERE address = x'" +
                   encoding::hex_encode(*push_key) + "');"),
              1024);
  }
  // Only the negotiation with an expiry wrote the two expiry rows, each for its newest entity.
  EXPECT_EQ(rows("SELECT count(*) FROM ttls;"), 2);
  // The pass with an expiry ran last, so the highest ids belong to it. Type 2 rows point at key
  // packages and type 1 rows at key pairs, and each id is checked against its own table.
  EXPECT_EQ(rows("SELECT count(*) FROM ttls WHERE entity_type = 2 AND expires = " + std::to_string(expires) +
                 " AND entity_id = (SELECT max(id) FROM mls_key_packages);"),
            1);
  EXPECT_EQ(rows("SELECT count(*) FROM ttls WHERE entity_type = 1 AND expires = " + std::to_string(expires) +
                 " AND entity_id = (SELECT max(id) FROM keypairs WHERE roles = 1024);"),
            1);
  EXPECT_TRUE(warned("key package failed with account not configured"));
}

TEST_F(ConnectionEntries, AnInboxWithoutAStoredKeyPairFailsAndLeavesNothingStored) {
  const Bytes unknown = SigningKeyPair::generate().public_key;
  const Bytes peer = SigningKeyPair::generate().public_key;
  // Taken as a baseline rather than assumed, because SetUp has already written to the store.
  const auto before = rows("SELECT count(*) FROM addresses;");

  auto [negotiated, negotiate_result] = account::deliver_result<void>();
  Account::connection_negotiate(parts_, unknown, peer, 4102444800, negotiated);
  auto negotiate = negotiate_result.wait();
  ASSERT_FALSE(negotiate.has_value());
  EXPECT_EQ(negotiate.error(), SdkErrorKind::KeyPairNotFound);
  EXPECT_TRUE(warned("key package transaction failed with Keypair not found"));

  const auto requester = SigningKeyPair::generate();
  account::KeyPackage key_package;
  key_package.sender = requester.public_key;
  // The package is genuine and comes from its stated sender, so the sender check cannot be what
  // refuses it; the only thing wrong is that the inbox has no stored key pair.
  key_package.package = key_package_of(requester);
  auto [established, establish_result] = account::deliver_result<Bytes>();
  Account::connection_establish(parts_, unknown, key_package, established);
  auto establish = establish_result.wait();
  ASSERT_FALSE(establish.has_value());
  EXPECT_EQ(establish.error(), SdkErrorKind::KeyPairNotFound);

  // The peer's address, the counters, the key package and the push key were rolled back.
  EXPECT_EQ(rows("SELECT count(*) FROM addresses;"), before);
  // SetUp writes nothing but a key pair, so these tables must be empty, not merely unchanged. A
  // wrong table name would give -1 and fail as well.
  for (const char* table : {"metrics", "mls_key_packages", "ttls", "outbox", "groups"}) {
    EXPECT_EQ(rows(std::string("SELECT count(*) FROM ") + table + ";"), 0) << table;
  }
  // The one left is inbox_; the push key pair made during the failed negotiation is gone with its
  // transaction.
  EXPECT_EQ(rows("SELECT count(*) FROM keypairs;"), 1);
}

TEST_F(ConnectionEntries, AKeyPackageNotMadeByItsSenderIsRefusedBeforeAnythingIsStored) {
  const auto requester = SigningKeyPair::generate();
  const auto impostor = SigningKeyPair::generate();
  const Bytes package = key_package_of(requester);
  Bytes altered = package;
  altered.back() ^= 0x01;  // the last byte is its signature's
  struct Case {
    const char* name;
    Bytes sender;
    Bytes package;
    SdkErrorKind error;
  };
  // The first two cases carry a valid package and a wrong sender, the last two a proper sender and
  // a bad package. The error kinds keep the two groups apart: SenderInvalid for the former,
  // EncodingInvalid for the latter.
  const Case cases[] = {
      {"another identity's key package", impostor.public_key, package, SdkErrorKind::WebsocketProtocolSenderInvalid},
      {"a sender that is no address", Bytes(package.begin(), package.begin() + 10), package,
       SdkErrorKind::WebsocketProtocolSenderInvalid},
      {"no key package at all", requester.public_key, Bytes{0x00, 0x01, 0x02}, SdkErrorKind::MessageEncodingInvalid},
      {"a key package changed after it was signed", requester.public_key, altered,
       SdkErrorKind::MessageEncodingInvalid},
  };
  for (const auto& [name, sender, bytes, error] : cases) {
    account::KeyPackage key_package;
    key_package.sender = sender;
    key_package.package = bytes;
    auto [completion, result] = account::deliver_result<Bytes>();
    Account::connection_establish(parts_, inbox_.public_key, key_package, completion);
    auto established = result.wait();
    ASSERT_FALSE(established.has_value()) << name;
    EXPECT_EQ(established.error(), error) << name;
  }
  EXPECT_EQ(rows("SELECT count(*) FROM keypairs;"), 1);

  // The genuine sender passes the check and gets as far as the relay client it lacks; the
  // group's key pair is stored by then.
  account::KeyPackage genuine;
  // The same package bytes as in the first refused case; only the sender differs. Getting further
  // this time shows that the sender was the reason for that refusal.
  genuine.sender = requester.public_key;
  genuine.package = package;
  auto [completion, result] = account::deliver_result<Bytes>();
  Account::connection_establish(parts_, inbox_.public_key, genuine, completion);
  auto established = result.wait();
  ASSERT_FALSE(established.has_value());
  EXPECT_EQ(established.error(), SdkErrorKind::AccountNotConfigured);
  // One is inbox_, the other belongs to the new group. The group row itself is still missing at
  // this point, so a failure at the relay leaves the key pair without a group.
  EXPECT_EQ(rows("SELECT count(*) FROM keypairs WHERE roles = 128;"), 2);
  EXPECT_EQ(rows("SELECT count(*) FROM groups;"), 0);
}

TEST_F(ConnectionEntries, AWelcomeMustComeWithASubscriptionTokenAndIsCheckedBeforeTheStore) {
  // With the store slot empty, getting past the check would answer AccountNotConfigured.
  parts_.storage->take();
  // Only version and type are filled in, the rest stays zero. The three tokens fail differently: a
  // known type that is the wrong one, a type number that is not known, and no bytes at all. All of
  // them must give the same error.
  Bytes send_token(token::kHeaderSize + 8, 0);
  send_token[0] = token::kTokenVersion;
  send_token[1] = static_cast<std::uint8_t>(token::WireType::Bearer);
  const Bytes unknown_type{token::kTokenVersion, 9, 0, 0};
  for (const auto& token_bytes : {send_token, unknown_type, Bytes{}}) {
    account::Welcome welcome;
    welcome.welcome = Bytes{1, 2, 3};
    welcome.subscription = token_bytes;
    // Empty until the callback runs, so looking at it right after the call shows whether the
    // answer came before the call returned. A blocking receiver would hide that difference. The
    // callback writes to locals of this loop, which also depends on the immediate answer.
    std::optional<Result<Bytes>> answered;
    const auto caller = std::this_thread::get_id();
    std::thread::id answered_on;
    Account::connection_accept(parts_, inbox_.public_key, welcome, [&](Result<Bytes> result) {
      answered_on = std::this_thread::get_id();
      answered = std::move(result);
    });
    // Refused at once, on the caller's thread, before any task was started.
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered_on, caller);
    ASSERT_FALSE(answered->has_value());
    EXPECT_EQ(answered->error(), SdkErrorKind::TokenTypeInvalid);
  }
}

TEST_F(ConnectionEntries, EveryStepNeedsTheStore) {
  parts_.storage->take();
  auto [negotiated, negotiate_result] = account::deliver_result<void>();
  // The inbox is named as its own peer, which does not matter here: the missing store is reported
  // first.
  Account::connection_negotiate(parts_, inbox_.public_key, inbox_.public_key, 0, negotiated);
  EXPECT_EQ(negotiate_result.wait().error(), SdkErrorKind::AccountNotConfigured);

  // The package is left empty, which would be refused once decoded. The expected
  // AccountNotConfigured shows that the store is looked for before that.
  account::KeyPackage key_package;
  key_package.sender = inbox_.public_key;
  auto [established, establish_result] = account::deliver_result<Bytes>();
  Account::connection_establish(parts_, inbox_.public_key, key_package, established);
  EXPECT_EQ(establish_result.wait().error(), SdkErrorKind::AccountNotConfigured);

  // With the subscription type in byte 1 this token gets past the check that refuses the tokens of
  // the previous test, so the error can come only from the missing store.
  Bytes subscription(token::kHeaderSize + 8, 0);
  subscription[0] = token::kTokenVersion;
  subscription[1] = static_cast<std::uint8_t>(token::WireType::Subscription);
  account::Welcome welcome;
  welcome.subscription = subscription;
  auto [accepted, accept_result] = account::deliver_result<Bytes>();
  Account::connection_accept(parts_, inbox_.public_key, welcome, accepted);
  EXPECT_EQ(accept_result.wait().error(), SdkErrorKind::AccountNotConfigured);
}

}  // namespace
