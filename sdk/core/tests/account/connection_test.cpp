// The three steps of an end-to-end encrypted connection between two real accounts on the
// devnet relay: A negotiates, B establishes from the key package as the relay delivers it to
// B's inbox, A accepts the welcome as the relay delivers it to A's inbox. Both stores must then
// hold the same MLS group.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "devnet_fixture.hpp"
#include "e2e/e2e.hpp"
#include "encoding/hex.hpp"
#include "objects/object_server.hpp"
#include "relay_server.hpp"
#include "relay_test_client.hpp"
#include "rpc/rpc_server.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"
#include "storage/transaction.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"
#include "transport/relay_generated.h"
#include "transport/websocket/events.hpp"

namespace {

using namespace vumo::core;
using namespace std::chrono_literals;
using account::Account;
using Bytes = std::vector<std::uint8_t>;
using keypair::SigningKeyPair;
using transport::websocket::InboundMessage;
using transport::websocket::PayloadType;
using account::testing::log_recorder;
using account::testing::Seen;
using account::testing::store_key;

Bytes field(const flatbuffers::Vector<std::uint8_t>* vector) {
  return vector ? Bytes(vector->begin(), vector->end()) : Bytes{};
}

template <class Table>
const Table* verified(const Bytes& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!verifier.VerifyBuffer<Table>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<Table>(bytes.data());
}

std::string x(const Bytes& bytes) { return "x'" + encoding::hex_encode(bytes) + "'"; }

// The value of the scalar query `sql` on the account's store, as text ("" for none or NULL).
std::string text_of(Account& account, std::string sql) {
  if (sql.ends_with(';')) sql.pop_back();
  auto store = account.storage()->load();
  auto read = storage::Transaction::run(*store, [&](storage::Connection& connection) -> Result<std::string> {
    auto statement = storage::statement::prepare(connection, "SELECT CAST((" + sql + ") AS TEXT);");
    if (!statement) return fail(statement.error());
    auto row = storage::statement::step_row(*statement);
    if (!row) return fail(row.error());
    if (!*row) return std::string();
    auto value = storage::statement::column_text_optional(*statement);
    if (!value) return fail(value.error());
    return value->value_or("");
  });
  EXPECT_TRUE(read.has_value()) << sql;
  return read.value_or("<error>");
}

std::optional<storage::SequenceMetrics> metrics_of(Account& account, const Bytes& from, const Bytes& to) {
  auto read = storage::Transaction::run(*account.storage()->load(), [&](storage::Connection& connection) {
    return storage::query::metrics_sequences(connection, from, to);
  });
  EXPECT_TRUE(read.has_value());
  return read.value_or(std::nullopt);
}

// Reads what the relay delivers to one inbox, as a client subscribed with the inbox's own key
// (or with a subscription token by another key).
class InboxReader {
 public:
  InboxReader(std::uint16_t port, const SigningKeyPair& signer, Bytes inbox, std::optional<Bytes> token = {})
      : client_(port) {
    client_.send(relay_test::subscribe_event(relay_test::event_id(),
                                             {relay_test::SubscriptionEntry(&signer, std::move(inbox), 0, std::move(token))},
                                             time::ntp::network_now_unix_seconds()));
  }

  // The next delivered message of payload `type`; others are passed over.
  std::optional<InboundMessage> next(PayloadType type) {
    for (;;) {
      auto received = client_.read(20s);
      if (!received) return std::nullopt;
      if (received->type != static_cast<std::uint8_t>(vumo::relay::ProtocolEventType::MESSAGE)) continue;
      auto decoded = transport::websocket::decode_inbound_event(received->frame, time::ntp::network_now_unix_seconds());
      if (!decoded) return std::nullopt;
      const auto* event = std::get_if<transport::websocket::InboundMessageEvent>(&*decoded);
      if (event != nullptr && event->message.type == static_cast<std::uint8_t>(type)) return event->message;
    }
  }

 private:
  relay_test::PlainClient client_;
};

class Connecting : public account::testing::DevnetFixture {
 protected:
  // A store that already holds `inbox`'s key pair and subscription, and that keeps a copy of
  // every outbox row as written (the relay's acknowledgement deletes the row itself).
  void seed(const std::string& name, const SigningKeyPair& inbox) {
    auto connection = storage::Connection::open(store_path(name), store_key);
    ASSERT_TRUE(connection.has_value());
    auto written = storage::Transaction::run(*connection, [&](storage::Connection& open) -> Result<void> {
      if (auto made = storage::query::keypair_signing_create(open, inbox, 128, 1); !made) return made;
      if (auto made = storage::query::subscription_create(open, inbox.public_key, inbox.public_key, 0); !made) {
        return made;
      }
      if (auto made = storage::statement::execute(open, "CREATE TABLE outbox_written AS SELECT * FROM outbox;"); !made) {
        return made;
      }
      return storage::statement::execute(open,
                                         "CREATE TRIGGER outbox_copy AFTER INSERT ON outbox BEGIN "
                                         "INSERT INTO outbox_written SELECT * FROM outbox WHERE id = NEW.id; END;");
    });
    ASSERT_TRUE(written.has_value()) << written.error().name();
    storage::Connection::close(std::move(*connection));
  }

  void configure(Account& account, const std::string& name, Seen& seen) {
    auto configured = DevnetFixture::configure(account, name, seen.callbacks());
    ASSERT_TRUE(configured.has_value()) << configured.error().name();
    ASSERT_TRUE(seen.wait([&] { return seen.connects > 0; }));
  }
};

TEST_F(Connecting, NegotiateEstablishAndAcceptGiveBothAccountsTheSameGroup) {
  const auto inbox_a = SigningKeyPair::generate();
  const auto inbox_b = SigningKeyPair::generate();
  seed("a.db", inbox_a);
  seed("b.db", inbox_b);
  Seen connects_a, connects_b;
  Account a, b;
  configure(a, "a.db", connects_a);
  configure(b, "b.db", connects_b);

  // B once negotiated towards A's inbox: its welcome to A must continue that counter.
  {
    auto [completion, result] = account::deliver_result<void>();
    Account::connection_negotiate(b.parts(), inbox_b.public_key, inbox_a.public_key, 0, completion);
    ASSERT_TRUE(result.wait().has_value());
  }

  // Negotiate: A's key package reaches B's inbox.
  {
    auto [completion, result] = account::deliver_result<void>();
    Account::connection_negotiate(a.parts(), inbox_a.public_key, inbox_b.public_key, 0, completion);
    auto negotiated = result.wait();
    ASSERT_TRUE(negotiated.has_value()) << negotiated.error().name();
  }
  EXPECT_EQ(metrics_of(a, inbox_a.public_key, inbox_b.public_key), (storage::SequenceMetrics{1, 0}));
  EXPECT_EQ(text_of(a, "SELECT count(*) FROM keypairs WHERE roles = 1024;"), "1");
  EXPECT_EQ(text_of(a, "SELECT count(*) FROM ttls;"), "0");
  EXPECT_EQ(text_of(a, "SELECT group_concat(event || ':' || sequence, ' ') FROM outbox_written;"), "1:1");

  InboxReader reader_b(relay_->port(), inbox_b, inbox_b.public_key);
  auto key_package_event = reader_b.next(PayloadType::KeyPackage);
  ASSERT_TRUE(key_package_event.has_value());
  EXPECT_EQ(key_package_event->sender, inbox_a.public_key);
  EXPECT_EQ(key_package_event->sequence, 1u);
  const auto* key_package_body = verified<vumo::relay::KeyPackageBody>(key_package_event->content);
  ASSERT_NE(key_package_body, nullptr);
  account::KeyPackage key_package{key_package_event->sender,       key_package_event->recipient,
                                  field(key_package_body->package()), field(key_package_body->send()),
                                  field(key_package_body->push_reference()), key_package_event->timestamp,
                                  key_package_event->sequence};

  // Establish: B makes the group, its inbox and the welcome.
  Bytes group;
  {
    auto [completion, result] = account::deliver_result<Bytes>();
    Account::connection_establish(b.parts(), inbox_b.public_key, key_package, completion);
    auto established = result.wait();
    ASSERT_TRUE(established.has_value()) << established.error().name();
    group = *established;
  }
  ASSERT_EQ(group.size(), 33u);
  const std::string group_id = "(SELECT id FROM addresses WHERE address = " + x(group) + ")";
  const std::string b_id = "(SELECT id FROM addresses WHERE address = " + x(inbox_b.public_key) + ")";
  const std::string a_id = "(SELECT id FROM addresses WHERE address = " + x(inbox_a.public_key) + ")";
  EXPECT_EQ(text_of(b, "SELECT roles FROM keypairs WHERE address = " + group_id), "128");
  EXPECT_EQ(text_of(b, "SELECT count(*) FROM subscriptions WHERE to_address = " + group_id + " AND as_address = " + b_id), "1");
  EXPECT_EQ(text_of(b, "SELECT group_concat(purpose) FROM groups WHERE address = " + group_id), "1");
  EXPECT_EQ(text_of(b, "SELECT group_concat(lower(hex(a.address)), ' ') FROM (SELECT member_address FROM members "
                       "ORDER BY id) m JOIN addresses a ON a.id = m.member_address;"),
            encoding::hex_encode(inbox_b.public_key) + " " + encoding::hex_encode(inbox_a.public_key));
  EXPECT_EQ(metrics_of(b, inbox_b.public_key, group), (storage::SequenceMetrics{1, 0}));
  EXPECT_EQ(metrics_of(b, inbox_b.public_key, inbox_a.public_key), (storage::SequenceMetrics{2, 0}));
  // The group's send token and subscription token for B, by their stored kinds and wire types.
  EXPECT_EQ(text_of(b, "SELECT group_concat(kind || ':' || substr(hex(token), 3, 2), ' ') FROM (SELECT * FROM tokens "
                       "WHERE from_address = " + group_id + " AND to_address = " + b_id + " AND for_address = " +
                       group_id + " ORDER BY id);"),
            "2:02 3:04");
  // Commit to the group inbox (always sequence 1), welcome to A continuing B's counter.
  EXPECT_EQ(text_of(b, "SELECT group_concat(event || ':' || lower(hex(a.address)) || ':' || sequence || ':' || "
                       "(reference IS NULL), ' ') FROM (SELECT * FROM outbox_written WHERE event != 1 ORDER BY id) o "
                       "JOIN addresses a ON a.id = o.to_address;"),
            "0:" + encoding::hex_encode(group) + ":1:1 5:" + encoding::hex_encode(inbox_a.public_key) + ":2:1");

  InboxReader reader_a(relay_->port(), inbox_a, inbox_a.public_key);
  auto welcome_event = reader_a.next(PayloadType::Welcome);
  ASSERT_TRUE(welcome_event.has_value());
  EXPECT_EQ(welcome_event->sender, inbox_b.public_key);
  EXPECT_EQ(welcome_event->sequence, 2u);
  const auto* welcome_body = verified<vumo::relay::WelcomeBody>(welcome_event->content);
  ASSERT_NE(welcome_body, nullptr);
  account::Welcome welcome{welcome_event->sender, welcome_event->recipient, field(welcome_body->welcome()),
                           field(welcome_body->subscription()), welcome_event->timestamp, welcome_event->sequence};
  EXPECT_EQ(field(welcome_body->send())[1], static_cast<std::uint8_t>(token::WireType::Bearer));

  // The commit reached the group inbox; A's subscription token admits A's key to it.
  InboxReader reader_group(relay_->port(), inbox_a, group, welcome.subscription);
  auto commit_event = reader_group.next(PayloadType::Commit);
  ASSERT_TRUE(commit_event.has_value());
  EXPECT_EQ(commit_event->sender, inbox_b.public_key);
  EXPECT_EQ(commit_event->sequence, 1u);
  const auto* commit_body = verified<vumo::relay::CommitBody>(commit_event->content);
  ASSERT_NE(commit_body, nullptr);
  EXPECT_FALSE(field(commit_body->commit()).empty());

  // Accept: A joins the same group.
  {
    auto [completion, result] = account::deliver_result<Bytes>();
    Account::connection_accept(a.parts(), inbox_a.public_key, welcome, completion);
    auto accepted = result.wait();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().name();
    EXPECT_EQ(*accepted, group);
  }
  const std::string joined_rows =
      "SELECT (SELECT group_concat(purpose) FROM groups WHERE address = " + group_id + ") || ' ' || "
      "(SELECT group_concat(lower(hex(a.address)), ',') FROM (SELECT member_address FROM members ORDER BY id) m "
      "JOIN addresses a ON a.id = m.member_address) || ' ' || "
      "(SELECT group_concat(kind || ':' || lower(hex(token)), ',') FROM tokens WHERE from_address = " + group_id +
      " AND to_address = " + a_id + " AND for_address = " + group_id + ") || ' ' || "
      "(SELECT count(*) FROM subscriptions WHERE to_address = " + group_id + " AND as_address = " + a_id + ");";
  const std::string expected_rows = "1 " + encoding::hex_encode(inbox_b.public_key) + "," +
                                    encoding::hex_encode(inbox_a.public_key) + " 3:" +
                                    encoding::hex_encode(welcome.subscription) + " 1";
  EXPECT_EQ(text_of(a, joined_rows), expected_rows);

  // Both stores hold the group: what one side encrypts, the other decrypts, both ways.
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  auto exchange = [&](Account& from, const SigningKeyPair& signer, Account& to) {
    auto sealed = storage::Transaction::run(*from.storage()->load(), [&](storage::Connection& connection) {
      return crypto::e2e::mls_group_encrypt(connection, group, signer, hello);
    });
    ASSERT_TRUE(sealed.has_value()) << sealed.error().name();
    auto opened = storage::Transaction::run(*to.storage()->load(), [&](storage::Connection& connection) {
      return crypto::e2e::mls_group_decrypt(connection, group, *sealed);
    });
    ASSERT_TRUE(opened.has_value()) << opened.error().name();
    EXPECT_EQ(opened->plaintext, hello);
    EXPECT_EQ(opened->sender_address, signer.public_key);
  };
  exchange(b, inbox_b, a);
  exchange(a, inbox_a, b);

  // The same welcome a second time fails inside the transaction and changes nothing.
  {
    auto [completion, result] = account::deliver_result<Bytes>();
    Account::connection_accept(a.parts(), inbox_a.public_key, welcome, completion);
    EXPECT_FALSE(result.wait().has_value());
  }
  EXPECT_EQ(text_of(a, joined_rows), expected_rows);
  EXPECT_EQ(text_of(a, "SELECT count(*) FROM groups;"), "1");
  EXPECT_EQ(text_of(a, "SELECT count(*) FROM members;"), "2");

  // No token made on the way was written to the log.
  for (const auto& secret : {key_package.send, *key_package.push, welcome.subscription, field(welcome_body->send())}) {
    EXPECT_FALSE(log_recorder().contains(encoding::hex_encode(secret)));
  }
  EXPECT_TRUE(a.shutdown().has_value());
  EXPECT_TRUE(b.shutdown().has_value());
}

TEST_F(Connecting, ANegotiationWhileTheRelayIsDownKeepsItsStoredWork) {
  const auto inbox = SigningKeyPair::generate();
  seed("a.db", inbox);
  Seen connects;
  Account account;
  configure(account, "a.db", connects);
  relay_->stop();

  // The relay client takes the event into its queue whether or not a connection carries it;
  // the outbox row is what brings it to the relay after the next connect.
  const Bytes peer = SigningKeyPair::generate().public_key;
  auto [completion, result] = account::deliver_result<void>();
  Account::connection_negotiate(account.parts(), inbox.public_key, peer, 0, completion);
  EXPECT_TRUE(result.wait().has_value());
  EXPECT_EQ(text_of(account, "SELECT group_concat(event || ':' || sequence) FROM outbox;"), "1:1");
  EXPECT_EQ(metrics_of(account, inbox.public_key, peer), (storage::SequenceMetrics{1, 0}));
  EXPECT_EQ(text_of(account, "SELECT count(*) FROM mls_key_packages;"), "1");
  EXPECT_EQ(text_of(account, "SELECT count(*) FROM keypairs WHERE roles = 1024;"), "1");
  EXPECT_TRUE(account.shutdown().has_value());
}

}  // namespace
