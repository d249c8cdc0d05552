// The SDK pairing code against the devnet relay, on real stores.

#include "account/pairing_code.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "account/inbox_operations.hpp"
#include "devnet_account_fixture.hpp"
#include "encoding/hex.hpp"
#include "event/anonymous.hpp"
#include "storage/identity_queries.hpp"
#include "storage/inbox_open_queries.hpp"
#include "storage/statement.hpp"
#include "storage/task.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace account_test;
using account::Account;
using Code = std::optional<std::string>;

// As the flat interface asks for it: at most `wait` for the answer.
Result<Code> pairing_code(const account::AccountParts& parts, std::chrono::milliseconds wait = 5s) {
  // Each call makes its own channel and hands the sending half to the operation. When `wait` runs
  // out, the caller gets HTTPRequestConnectionTimeout while the operation may still be running,
  // which the last test relies on.
  auto [completion, receiver] = account::deliver_result<Code>();
  Account::sdk_pairing_code(parts, std::move(completion));
  return receiver.wait_until(std::chrono::steady_clock::now() + wait);
}

// Reads column 0 of the first row, so it serves for any query with one integer and not just for
// COUNT. A failed prepare or step, an empty result or a NULL gives -1, which no real count can
// equal.
std::int64_t count(storage::Connection& connection, const std::string& sql) {
  auto statement = storage::statement::prepare(connection, sql);
  if (!statement) return -1;
  auto row = storage::statement::step_row(*statement);
  if (!row || !*row) return -1;
  return storage::statement::column_integer_optional(*statement, 0).value().value_or(-1);
}

// Runs the query in a transaction of its own on the account's live connection. The account must be
// configured, since the loaded connection is dereferenced unchecked. An SQL error inside arrives
// as -1, because the other overload returns a plain integer.
std::int64_t count(Account& account, const std::string& sql) {
  return *storage::Transaction::run(*account.storage()->load(),
                                    [&](storage::Connection& connection) -> Result<std::int64_t> {
                                      return count(connection, sql);
                                    });
}

// Type 1 rows come first and type 3 rows after them, so with one of each, index 0 is the pairing
// and index 1 its follow-up. The two reads are separate transactions, so call this when no
// operation is writing.
std::vector<storage::Task> tasks(Account& account) {
  auto read = storage::Transaction::run(*account.storage()->load(), [](storage::Connection& connection) {
    return storage::query::task_by_type_visibility_flags(connection, 1, 0, 0);
  });
  auto follow_ups = storage::Transaction::run(*account.storage()->load(), [](storage::Connection& connection) {
    return storage::query::task_by_type_visibility_flags(connection, 3, 0, 0);
  });
  EXPECT_TRUE(read.has_value() && follow_ups.has_value());
  std::vector<storage::Task> all = read.value_or(std::vector<storage::Task>{});
  for (auto& task : follow_ups.value_or(std::vector<storage::Task>{})) all.push_back(std::move(task));
  return all;
}

// Finds the key by its role, so it gives empty bytes and a test failure once set_roles has taken
// that role away. The fixture therefore reads the address once, early.
Bytes sdk_address(Account& account) {
  auto keys = storage::Transaction::run(*account.storage()->load(), [](storage::Connection& connection) {
    return storage::query::keypair_signing_by_roles(connection, account::sdk_key_role);
  });
  EXPECT_TRUE(keys.has_value() && !keys->empty());
  return keys.has_value() && !keys->empty() ? keys->front().public_key : Bytes{};
}

// Tests use this to make a lookup by role miss, while the key pair row itself stays in the store.
Result<void> set_roles(Account& account, const Bytes& address, std::int64_t roles) {
  return storage::Transaction::run(*account.storage()->load(), [&](storage::Connection& connection) {
    return storage::query::keypair_roles_update(connection, address, roles);
  });
}

std::string hex(const Bytes& bytes) { return encoding::hex_encode(bytes); }

class PairingCode : public DevnetAccount {
 protected:
  void SetUp() override {
    DevnetAccount::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so this one has to
    // stop by itself before it uses a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(configure_connected(account_, "store.db", seen_));
    // Kept for the whole test, so the address is still known after a test changes the key's roles.
    sdk_ = sdk_address(account_);
  }

  Seen seen_;
  Account account_;
  Bytes sdk_;
};

TEST_F(PairingCode, ANewCodeRecordsThePairingAndSubscribesTheSdkInbox) {
  // The authenticator holds another key until the code is made.
  account_.authenticator()->set_keypair(keypair::SigningKeyPair::generate());
  // The two clock readings bracket the call. The token's issue time must fall between them, which
  // ties it to this call without knowing the exact second.
  const auto before = time::ntp::network_now_unix_seconds();
  auto code = pairing_code(account_.parts());
  const auto after = time::ntp::network_now_unix_seconds();
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_TRUE(code->has_value());

  // The text is a discovery request that never expires, carrying the SDK inbox's key package
  // and a send token that expires 91.25 days after the start.
  auto message = event::AnonymousMessage::decode_from_string(**code);
  // Decoding the returned text again checks what another device would read, not what the operation
  // had in memory.
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(message->flags(), 0u);
  const auto* request = message->content().get_if<message::DiscoveryRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->header.expires, std::numeric_limits<std::int64_t>::max());
  // The request must name the SDK inbox as its sender and not the random key the authenticator was
  // given above.
  EXPECT_EQ(request->from_address, sdk_);
  EXPECT_FALSE(request->key_package.empty());
  auto send_token = token::Token::decode(request->send_token);
  ASSERT_TRUE(send_token.has_value());
  EXPECT_EQ(send_token->kind(), token::TokenKind::Bearer);
  EXPECT_EQ(send_token->bytes().size(), 139u);
  EXPECT_EQ(send_token->flags(), token::kFlagNoBearer);
  // This one instant is the reference for the rest of the test: the token expiry, the subscription
  // token, the stored offset and the live subscription are all compared with it.
  const std::int64_t start = send_token->issued().value();
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  // 91.25 days of 86400 seconds are 7884000 seconds.
  EXPECT_EQ(send_token->expires(), start + 7884000);

  // The rows of the second transaction.
  const std::string sdk = "(SELECT id FROM addresses WHERE address = x'" + hex(sdk_) + "')";
  // 2176 is 2048 + 128: the key keeps the role it is found by and gains the inbox role.
  EXPECT_EQ(count(account_, "SELECT roles FROM keypairs WHERE address = " + sdk + ";"), 2176);
  EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM mls_key_packages;"), 1);
  const auto stored = tasks(account_);
  ASSERT_EQ(stored.size(), 2u);
  const auto& pairing = stored[0];
  const auto& follow_up = stored[1];
  EXPECT_EQ(pairing.type, 1);
  EXPECT_EQ(pairing.status, 1);
  EXPECT_EQ(pairing.visibility, 0);
  EXPECT_EQ(pairing.flags, 1);
  // The reference is the message id and the state is the whole encoded message, so the code can be
  // given out again from this row alone.
  EXPECT_EQ(pairing.reference, Bytes(message->id().begin(), message->id().end()));
  EXPECT_EQ(pairing.state, message->encode());
  EXPECT_FALSE(pairing.result.has_value());
  EXPECT_FALSE(pairing.retries.has_value());
  EXPECT_FALSE(pairing.expires.has_value());
  // The row is stamped after the token was issued or in the same second, so it may be later than
  // `start` but not earlier.
  EXPECT_GE(pairing.created, start);
  EXPECT_EQ(pairing.modified, pairing.created);
  EXPECT_EQ(pairing.scheduled, pairing.created);
  EXPECT_TRUE(pairing.parents.empty());
  EXPECT_EQ(follow_up.type, 3);
  EXPECT_EQ(follow_up.status, 0);
  EXPECT_EQ(follow_up.visibility, 0);
  EXPECT_EQ(follow_up.flags, 1);
  EXPECT_FALSE(follow_up.reference.has_value());
  EXPECT_FALSE(follow_up.state.has_value());
  EXPECT_FALSE(follow_up.expires.has_value());
  // The follow-up names the pairing task as its parent, and the single dependency row below is
  // that link in the store.
  EXPECT_EQ(follow_up.parents, std::vector<std::int64_t>{*pairing.id});
  EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM task_dependencies;"), 1);

  // The SDK key is sender, recipient and subject of this token at once, as it subscribes to its
  // own inbox.
  EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM tokens WHERE kind = 3 AND from_address = " + sdk +
                                " AND to_address = " + sdk + " AND for_address = " + sdk + ";"),
            1);
  auto subscription_token = storage::Transaction::run(*account_.storage()->load(), [&](storage::Connection& connection) {
    return storage::query::token_by_address_and_kind(connection, sdk_, token::TokenKind::Subscription);
  });
  ASSERT_TRUE(subscription_token.has_value() && subscription_token->size() == 1u);
  // Issued at the same second as the send token, and the subscription's offset below is that
  // second too. Separate clock readings could differ by one and fail here.
  EXPECT_EQ(token::Token::decode(subscription_token->front())->issued(), start);
  EXPECT_EQ(count(account_, "SELECT offset FROM subscriptions WHERE to_address = " + sdk + " AND as_address = " + sdk +
                                ";"),
            start);
  EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM subscriptions;"), 1);
  // Neither task has an expiry, and nothing is queued for sending, so these tables must stay
  // empty.
  for (const char* table : {"ttls", "outbox", "metrics"}) {
    EXPECT_EQ(count(account_, std::string("SELECT COUNT(*) FROM ") + table + ";"), 0) << table;
  }

  // The authenticator started with a random key, so finding the SDK key here shows that the
  // operation replaced it.
  ASSERT_NE(account_.authenticator()->keypair(), nullptr);
  EXPECT_EQ(account_.authenticator()->keypair()->public_key, sdk_);
  bool subscribed = false;
  // The stored row alone is not enough: the running client must hold the subscription too, with
  // the same offset.
  for (const auto& subscription : account_.websocket()->load()->subscriptions()) {
    if (subscription.to_address == sdk_) subscribed = subscription.offset == start;
  }
  EXPECT_TRUE(subscribed);

  // Neither the code nor a token it carries ever reaches the log.
  for (const auto& line : log_recorder().copy()) {
    EXPECT_EQ(line.find(**code), std::string::npos) << line;
    EXPECT_EQ(line.find(hex(request->send_token)), std::string::npos) << line;
    EXPECT_EQ(line.find(hex(subscription_token->front())), std::string::npos) << line;
  }
}

TEST_F(PairingCode, ARecordedCodeIsAnsweredAgainWithoutNewRows) {
  auto first = pairing_code(account_.parts());
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Counted before the second call, so the comparison below shows whether that call sent another
  // open to the relay.
  const auto opens = log_recorder().count_containing("socket: submitting open event");
  auto second = pairing_code(account_.parts());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  // Still one pairing and one follow-up, as after the first call.
  EXPECT_EQ(tasks(account_).size(), 2u);
  EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM mls_key_packages;"), 1);
  // The one row is the subscription token. The send token travels inside the code and gets no row
  // here.
  EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM tokens;"), 1);
  EXPECT_EQ(log_recorder().count_containing("socket: submitting open event"), opens);

  // Without its role-2048 key the account still answers with the recorded code.
  ASSERT_TRUE(set_roles(account_, sdk_, account::inbox_key_role).has_value());
  auto without_key = pairing_code(account_.parts());
  ASSERT_TRUE(without_key.has_value()) << without_key.error();
  EXPECT_EQ(*without_key, *first);
}

TEST_F(PairingCode, APairedAccountNeedsNoCodeEvenWithAPendingPairing) {
  // Leaves a pending pairing task behind, so the test can show that a paired account takes
  // precedence over a recorded code.
  ASSERT_TRUE(pairing_code(account_.parts()).has_value());
  // A key with the messaging role is what marks the account as paired here. No real pairing takes
  // place.
  auto paired = storage::Transaction::run(*account_.storage()->load(), [](storage::Connection& connection) {
    return storage::query::keypair_signing_create(connection, keypair::SigningKeyPair::generate(),
                                                  account::messaging_key_role | 2, 1);
  });
  ASSERT_TRUE(paired.has_value()) << paired.error();
  // Answered from the store alone: a relay client is not needed.
  auto parts = account_.parts();
  // With an empty slot, any path that needs the client would fail with AccountNotConfigured.
  // Success therefore shows that the answer came earlier.
  parts.websocket = account::make_slot<transport::websocket::Websocket>();
  auto code = pairing_code(parts);
  ASSERT_TRUE(code.has_value()) << code.error();
  // The result succeeds but holds no text. That is how "no code needed" differs from an error.
  EXPECT_FALSE(code->has_value());
}

TEST_F(PairingCode, AFirstPairingTaskWithoutStateIsPassedOver) {
  auto stateless = storage::Transaction::run(*account_.storage()->load(), [](storage::Connection& connection) {
    // Same type and flags as a recorded pairing, but with no encoded message there is nothing to
    // answer with.
    auto task = storage::Task::create(1);
    task.flags = 1;
    return storage::query::task_create(connection, task);
  });
  ASSERT_TRUE(stateless.has_value()) << stateless.error();
  auto code = pairing_code(account_.parts());
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_TRUE(code->has_value());
  // The row without state is left in place and a complete one is added beside it, so two rows of
  // this type exist but just one has state.
  EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM tasks WHERE type = 1;"), 2);
  EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM tasks WHERE type = 1 AND state IS NOT NULL;"), 1);
}

TEST_F(PairingCode, MissingPartsFailBeforeAnythingIsStored) {
  struct Case {
    std::string name;
    std::int64_t sdk_roles;
    bool with_websocket;
    SdkErrorKind error;
  };
  // The cases share one account and run in order. The first clears the key's roles, and the second
  // sets the SDK role again so that the missing client is the one thing left to fail.
  const Case cases[] = {
      {"no sdk key", 0, true, SdkErrorKind::KeyPairNotFound},
      {"no relay client", account::sdk_key_role, false, SdkErrorKind::AccountNotConfigured},
  };
  for (const auto& [name, roles, with_websocket, error] : cases) {
    ASSERT_TRUE(set_roles(account_, sdk_, roles).has_value()) << name;
    auto parts = account_.parts();
    if (!with_websocket) parts.websocket = account::make_slot<transport::websocket::Websocket>();
    auto code = pairing_code(parts);
    ASSERT_FALSE(code.has_value()) << name;
    EXPECT_EQ(code.error(), error) << name;
    // Checked after each case, so a row left by one failure is reported under that case's name.
    EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM tasks;"), 0) << name;
    EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM subscriptions;"), 0) << name;
  }
  // An account that was never configured fails with the same error as one that lacks just its
  // relay client.
  auto unconfigured_account = std::make_unique<Account>();
  auto unconfigured = pairing_code(unconfigured_account->parts());
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error(), SdkErrorKind::AccountNotConfigured);
}

TEST_F(PairingCode, AnOpenTheRelayNeverGotStoresNothing) {
  relay_->stop();
  // Waits until the client has noticed the loss. Otherwise the open could still be handed to a
  // connection that looks alive.
  ASSERT_TRUE(seen_.wait([&] { return !seen_.disconnects.empty(); }));
  auto code = pairing_code(account_.parts());
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), SdkErrorKind::HTTPRequestConnectionTimeout);
  const std::string sdk = "(SELECT id FROM addresses WHERE address = x'" + hex(sdk_) + "')";
  // The role is unchanged as well, so the failed open leaves no half of the second transaction
  // behind.
  EXPECT_EQ(count(account_, "SELECT roles FROM keypairs WHERE address = " + sdk + ";"), account::sdk_key_role);
  for (const char* table : {"tasks", "tokens", "subscriptions", "mls_key_packages"}) {
    EXPECT_EQ(count(account_, std::string("SELECT COUNT(*) FROM ") + table + ";"), 0) << table;
  }
}

// The caller stops waiting while the operation is held at its store transaction: it learns of
// a timeout, the operation runs on, and what it recorded answers the next call.
TEST_F(PairingCode, ACallerThatStopsWaitingLeavesTheOperationToFinish) {
  // A second connection to the same file. Its open transaction keeps the account's own transaction
  // waiting.
  auto blocker = storage::Connection::open(store_path("store.db"), store_key);
  ASSERT_TRUE(blocker.has_value()) << blocker.error();
  auto locked = storage::Transaction::begin(*blocker);
  ASSERT_TRUE(locked.has_value()) << locked.error();
  // The 50 ms are not scaled: the lock is held until after this returns, so a slow machine can't
  // let the operation finish first.
  auto timed_out = pairing_code(account_.parts(), 50ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), SdkErrorKind::HTTPRequestConnectionTimeout);
  // Nothing was written in this transaction. Committing it just lets the waiting operation go on.
  ASSERT_TRUE(std::move(*locked).commit().has_value());
  storage::Connection::close(std::move(*blocker));

  // The abandoned call records its pairing on its own; the next call answers with it.
  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(20s);
  // Polls the store, as the abandoned call has no receiver left to report to. The deadline ends
  // the loop if the row never comes, and the assertion below then fails.
  while (count(account_, "SELECT COUNT(*) FROM tasks WHERE type = 1;") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(count(account_, "SELECT COUNT(*) FROM tasks WHERE type = 1;"), 1);
  auto code = pairing_code(account_.parts());
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_TRUE(code->has_value());
  // Still one pairing task, so the second call reused the recorded code instead of making another.
  EXPECT_EQ(count(account_, "SELECT COUNT(*) FROM tasks WHERE type = 1;"), 1);
}

}  // namespace
