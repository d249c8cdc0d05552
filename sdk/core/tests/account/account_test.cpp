/*
 * Runs whole accounts against the fixture's relay, from configure through messaging to shutdown,
 * and checks what they expose in memory, keep in their store files and write to the log. The usual
 * path is to seed a store with with_store, configure an account on it, and wait on a Seen recorder
 * for events that arrive on the account's threads. The websocket client's coroutines are driven
 * from the test thread by run, which blocks until they finish. A store file is held by one account
 * at a time, so the order in which accounts end and stores are opened again matters.
 */
#include "account/account.hpp"
#include "devnet_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "encoding/hex.hpp"
#include "objects/object_server.hpp"
#include "relay_server.hpp"
#include "rpc/rpc_server.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"
#include "storage/store_lock.hpp"
#include "storage/transaction.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"
#include "transport/relay_generated.h"
#include "transport/websocket/events.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace vumo::core;
using namespace std::chrono_literals;
using account::Account;
using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;
using account::testing::log_recorder;
using account::testing::Seen;
using account::testing::store_key;

// A key package payload (type 4), as connection negotiate sends one; it needs no MLS group.
Bytes key_package_payload(const keypair::SigningKeyPair& sender, const Bytes& recipient, std::uint64_t sequence,
                          const Bytes& package, const Bytes& send) {
  flatbuffers::FlatBufferBuilder builder;
  auto package_offset = builder.CreateVector(package);
  auto send_offset = builder.CreateVector(send);
  builder.Finish(vumo::relay::CreateKeyPackageBody(builder, package_offset, send_offset));
  // The body is copied out because the same builder is cleared and filled again below; a pointer
  // into its buffer would not survive that. The finished body then becomes a plain byte vector
  // inside the outer payload.
  const Bytes body(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  builder.Clear();
  auto content_offset = builder.CreateVector(body);
  // FlatBuffers does not allow a vector to be created while a table is being built, so each vector
  // is written first and the table takes their offsets.
  auto recipient_offset = builder.CreateVector(recipient);
  auto sender_offset = builder.CreateVector(sender.public_key);
  builder.Finish(vumo::relay::CreateProtocolPayload(builder, 4, sequence, time::ntp::network_now_unix_seconds(),
                                                    sender_offset, recipient_offset, content_offset));
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Starts the coroutine on a separate pool and blocks the caller until its result is there; an
// exception thrown in it comes out of get(). The static pool exists once per T and stays until the
// program exits, so repeated calls start no new threads.
template <class T>
T run(asio::awaitable<T> work) {
  static asio::thread_pool pool(2);
  return asio::co_spawn(pool, std::move(work), asio::use_future).get();
}

// Builds a token that only has to decode: a header and 32 further bytes, all 0x11 except the
// version in byte 0 and the wire type in byte 1. The tests pass 6 for a registration token and 4
// for a subscription token.
Bytes token_bytes(std::uint8_t wire_type) {
  Bytes bytes(token::kHeaderSize + 32, 0x11);
  bytes[0] = token::kTokenVersion;
  bytes[1] = wire_type;
  return bytes;
}

// Stores the address before the token row that names it, and uses the one identity for all three
// address arguments. The row's kind is Registration whatever the bytes say, which lets a test
// store a token whose own type disagrees with its row.
Result<void> insert_registration_row(storage::Connection& connection, const Bytes& identity, const Bytes& token) {
  if (auto interned = storage::query::address_create(connection, identity); !interned) return interned;
  return storage::query::token_create(connection, identity, identity, identity, token::TokenKind::Registration, token);
}

// Reads only the first row and the query has no order, so the answer is definite only for a store
// with one subscription. No row gives StorageUnknown, while a row with a null offset gives -1, so
// the two cases stay apart.
Result<std::int64_t> stored_offset(storage::Connection& connection) {
  auto statement = storage::statement::prepare(connection, "SELECT offset FROM subscriptions;");
  if (!statement) return fail(statement.error());
  auto row = storage::statement::step_row(*statement);
  if (!row) return fail(row.error());
  if (!*row) return fail(SdkErrorKind::StorageUnknown);
  auto value = storage::statement::column_integer_optional(*statement, 0);
  if (!value) return fail(value.error());
  return value->value_or(-1);
}

class DevnetAccount : public account::testing::DevnetFixture {
 protected:
  // Null callbacks are replaced by those of unobserved_; a callbacks object that is given goes
  // through unchanged, even when it sets only one handler.
  Result<void> configure(Account& account, const std::string& store,
                         std::shared_ptr<const account::AccountCallbacks> callbacks = {}, const Bytes& key = store_key,
                         std::shared_ptr<transport::websocket::Timer> metrics_timer = {}) {
    return DevnetFixture::configure(account, store, callbacks ? callbacks : unobserved_.callbacks(), key,
                                    std::move(metrics_timer));
  }

  // Callbacks of accounts whose events a test does not look at; outlives every account.
  Seen unobserved_;
};

TEST_F(DevnetAccount, TwoAccountsOpenInboxesAndExchangeMessagesWithAcknowledgements) {
  const auto inbox_a = keypair::SigningKeyPair::generate();
  const auto inbox_b = keypair::SigningKeyPair::generate();
  const auto registration = token_bytes(6);
  // Each store already holds its inbox's key pair and subscription; A also its identity key
  // and the registration token issued for it.
  const auto identity_a = keypair::SigningKeyPair::generate();
  for (const auto& [store, inbox] : {std::pair{std::string("a.db"), inbox_a}, std::pair{std::string("b.db"), inbox_b}}) {
    with_store(store, [&](storage::Connection& connection) -> Result<void> {
      // The inbox pair is stored with role value 0 and the identity pair with 2048, the value by
      // which other tests here look the identity up.
      if (auto made = storage::query::keypair_signing_create(connection, inbox, 0, 1); !made) return made;
      if (store == "a.db") {
        if (auto made = storage::query::keypair_signing_create(connection, identity_a, 2048, 1); !made) return made;
        if (auto made = insert_registration_row(connection, identity_a.public_key, registration); !made) return made;
      }
      return storage::query::subscription_create(connection, inbox.public_key, inbox.public_key, 0);
    });
  }

  // Declared before the accounts, so they are destroyed after them: when an ASSERT leaves the test
  // early, the accounts end while the recorders their callbacks write to still exist.
  Seen seen_a, seen_b;
  // Only B gets a manual clock for its metrics, so its pass runs when the test advances the time
  // and not on its own.
  auto metrics_timer_b = std::make_shared<transport::websocket::ManualTimer>();
  Account a, b;
  ASSERT_TRUE(configure(a, "a.db", seen_a.callbacks()).has_value());
  ASSERT_TRUE(configure(b, "b.db", seen_b.callbacks(), store_key, metrics_timer_b).has_value());
  ASSERT_TRUE(seen_a.wait([&] { return seen_a.connects == 1; }));
  ASSERT_TRUE(seen_b.wait([&] { return seen_b.connects == 1; }));

  ASSERT_EQ(a.authenticator()->keypair()->public_key, identity_a.public_key);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(a.authenticator()->registration_token(), nullptr);
  EXPECT_EQ(*a.authenticator()->registration_token(), registration);
  auto websocket_a = a.websocket()->load();
  auto websocket_b = b.websocket()->load();
  // The relay accepts A's authentication with the loaded identity and token.
  auto authenticated = run(websocket_a->authenticate());
  EXPECT_TRUE(authenticated.has_value()) << authenticated.error().name();
  // Opening needs the proof of work the relay checks.
  auto opened_a = run(websocket_a->open(inbox_a));
  auto opened_b = run(websocket_b->open(inbox_b));
  ASSERT_TRUE(opened_a.has_value()) << opened_a.error().name();
  ASSERT_TRUE(opened_b.has_value()) << opened_b.error().name();

  // Inbox to inbox, as connection negotiate sends its key package.
  auto send = [](transport::websocket::Websocket& websocket, const keypair::SigningKeyPair& from,
                 const keypair::SigningKeyPair& to, const Bytes& package, const Bytes& reference,
                 std::uint64_t sequence = 1) {
    // The same sequence goes into the payload and into the send call. Success means only that the
    // event was queued, so callers wait on a recorder for the outcome. A failed ASSERT in here
    // leaves the lambda, not the test.
    auto payload = key_package_payload(from, to.public_key, sequence, package, Bytes{'s', 'e', 'n', 'd'});
    auto sent = run(websocket.send({}, from, to.public_key, payload, sequence, reference, 4));
    ASSERT_TRUE(sent.has_value()) << sent.error().name();
  };
  const Bytes hello{'h', 'e', 'l', 'l', 'o'}, reply{'r', 'e', 'p', 'l', 'y'};
  const Bytes hello_reference(32, 0xa1), reply_reference(32, 0xb2);

  send(*websocket_a, inbox_a, inbox_b, hello, hello_reference);
  ASSERT_TRUE(seen_a.wait([&] { return !seen_a.acknowledged.empty(); }));
  EXPECT_EQ(seen_a.acknowledged.front(), hello_reference);
  // Stored in B's inbox, handed out in order and read as a key package.
  ASSERT_TRUE(seen_b.wait([&] { return !seen_b.key_packages.empty(); }));
  account::KeyPackage received_b;
  {
    // Copied under the lock, since the account's threads may append to the vector and move its
    // elements while the checks below read the package.
    std::lock_guard lock(seen_b.mutex);
    received_b = seen_b.key_packages.front();
  }
  EXPECT_EQ(received_b.sender, inbox_a.public_key);
  EXPECT_EQ(received_b.recipient, std::optional<Bytes>(inbox_b.public_key));
  EXPECT_EQ(received_b.package, hello);
  EXPECT_EQ(received_b.send, (Bytes{'s', 'e', 'n', 'd'}));
  // The payload was built from a package and a send part only, so the optional push part must come
  // out absent, not empty.
  EXPECT_EQ(received_b.push, std::nullopt);
  EXPECT_EQ(received_b.sequence, 1u);

  // Out of order over the relay: 3 waits in B's inbox until 2 has come, then both follow.
  send(*websocket_a, inbox_a, inbox_b, Bytes{3}, Bytes(32, 0xa3), 3);
  send(*websocket_a, inbox_a, inbox_b, Bytes{2}, Bytes(32, 0xa2), 2);
  ASSERT_TRUE(seen_b.wait([&] { return seen_b.key_packages.size() == 3; }));
  {
    std::lock_guard lock(seen_b.mutex);
    // Index 0 holds the hello of sequence 1, so a size of 3 means both later ones have come. They
    // were sent as 3, 2 and must stand as 2, 3.
    EXPECT_EQ(seen_b.key_packages[1].package, Bytes{2});
    EXPECT_EQ(seen_b.key_packages[2].package, Bytes{3});
  }

  // Uses the default sequence 1 although A has already reached 3: this is the first message from
  // B's inbox to A's.
  send(*websocket_b, inbox_b, inbox_a, reply, reply_reference);
  ASSERT_TRUE(seen_b.wait([&] { return !seen_b.acknowledged.empty(); }));
  EXPECT_EQ(seen_b.acknowledged.front(), reply_reference);
  ASSERT_TRUE(seen_a.wait([&] {
    return std::any_of(seen_a.key_packages.begin(), seen_a.key_packages.end(),
                       [&](const account::KeyPackage& key_package) { return key_package.package == reply; });
  }));

  // B's metrics tick: the inbox was active within 5 s, so its own offset (the message's
  // timestamp) is written to its stored subscription.
  ASSERT_TRUE(metrics_timer_b->wait_for_sleep([](auto duration) { return duration == 5s; }).has_value());
  // The wait above makes sure the metrics task is already sleeping; advancing earlier could move
  // the clock before the 5 s sleep began, and that sleep would then not end.
  metrics_timer_b->advance(5s);
  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(20s);
  // The first request is the sleep just released. A second one appears when the task goes back to
  // sleep after its pass, so a count of 2 means the offset has been written and can be read. The
  // deadline is real time, as the manual clock stands still here.
  while (metrics_timer_b->requested().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(metrics_timer_b->requested().size(), 2u) << "the pass did not end";
  auto offset = storage::Transaction::run(*b.storage()->load(), stored_offset);
  ASSERT_TRUE(offset.has_value());
  std::int64_t last_timestamp = 0;
  {
    std::lock_guard lock(seen_b.mutex);
    // Takes the maximum, not the last entry: sequence 3 was sent before 2 but handed out after it,
    // so the last package need not carry the latest timestamp.
    for (const auto& key_package : seen_b.key_packages) last_timestamp = std::max(last_timestamp, key_package.timestamp);
  }
  EXPECT_EQ(*offset, last_timestamp);

  // A message to an inbox its owner closed is refused by the relay with the sender's and the
  // closed inbox's addresses; the account removes that subscription (nothing reaches on_error).
  auto closed = run(websocket_b->close(inbox_b));
  // close returns once the relay has answered. A sends over a different connection, so without
  // this wait its message could reach the relay while the inbox is still open.
  ASSERT_TRUE(closed.has_value()) << closed.error().name();
  send(*websocket_a, inbox_a, inbox_b, hello, Bytes(32, 0xc3), 4);
  EXPECT_TRUE(log_recorder().saw("socket: subscription " + encoding::hex_encode(inbox_a.public_key) + " to " +
                               encoding::hex_encode(inbox_b.public_key) +
                               " inbox failed as inbox has been closed, removing subscription"));

  // The test's own references could otherwise keep the clients alive past shutdown, and the
  // Websocket destructor, which waits for the client's threads, would then run only when the
  // test's locals go.
  websocket_a.reset();
  websocket_b.reset();
  EXPECT_TRUE(a.shutdown().has_value());
  EXPECT_TRUE(b.shutdown().has_value());
  EXPECT_TRUE(log_recorder().saw("shutting down metrics"));
}

TEST_F(DevnetAccount, SecondConfigureIsRefusedAndChangesNothing) {
  Account account;
  ASSERT_TRUE(configure(account, "store.db").has_value());
  const auto rpc = account.rpc()->load();
  const auto store = account.storage()->load();
  const auto identity = account.authenticator()->keypair();
  auto integrity = std::make_shared<account::AccountCallbacks>();
  integrity->on_integrity = std::make_shared<const transport::rpc::IntegrityProvider>();
  // Names a different store file, so that a refused configure that had still opened its store
  // would be caught by the file check at the end.
  auto again = configure(account, "other.db", integrity);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), SdkErrorKind::AccountAlreadyConfigured);
  // Compares pointers: the account must still hold the very same objects, not equal replacements.
  EXPECT_EQ(account.rpc()->load(), rpc);
  EXPECT_EQ(account.storage()->load(), store);
  EXPECT_EQ(account.authenticator()->keypair(), identity);
  // The integrity callback is replaced even by a refused configure.
  EXPECT_EQ(account.integrity(), integrity->on_integrity);
  EXPECT_FALSE(std::filesystem::exists(store_path("other.db")));
}

TEST_F(DevnetAccount, AWrongStoreKeyFailsAndLeavesTheAccountConfigurable) {
  {
    // The scope ends the first account and frees the store; otherwise the configure below could
    // fail with StorageLocked before the key mattered.
    Account first;
    ASSERT_TRUE(configure(first, "store.db").has_value());
  }
  Account account;
  auto wrong = configure(account, "store.db", {}, Bytes(32, 0x01));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), SdkErrorKind::StorageNotADB);
  EXPECT_EQ(account.rpc()->load(), nullptr);
  EXPECT_EQ(account.object()->load(), nullptr);
  EXPECT_EQ(account.storage()->load(), nullptr);
  // A failed configure counts as no configure at all: there is nothing to shut down, and the same
  // object accepts a second try with the right key.
  EXPECT_EQ(account.shutdown().error(), SdkErrorKind::AccountNotConfigured);
  EXPECT_TRUE(configure(account, "store.db").has_value());
  EXPECT_NE(account.websocket()->load(), nullptr);
}

TEST_F(DevnetAccount, ALaterRunOnTheSameStoreReusesTheIdentityKeyPair) {
  Bytes identity;
  {
    Account first;
    ASSERT_TRUE(configure(first, "store.db").has_value());
    identity = first.authenticator()->keypair()->public_key;
    EXPECT_EQ(first.authenticator()->registration_token(), nullptr);
  }
  Account second;
  ASSERT_TRUE(configure(second, "store.db").has_value());
  EXPECT_EQ(second.authenticator()->keypair()->public_key, identity);
  // Shut down first, because the account holds the store that with_store opens next.
  ASSERT_TRUE(second.shutdown().has_value());
  with_store("store.db", [](storage::Connection& connection) -> Result<void> {
    auto pairs = storage::query::keypair_signing_by_roles(connection, 2048);
    if (!pairs) return fail(pairs.error());
    // Two runs and still one pair with role 2048: the second configure loaded the stored identity
    // and added none.
    EXPECT_EQ(pairs->size(), 1u);
    return {};
  });
}

TEST_F(DevnetAccount, RegistrationRowsOfAnotherTokenTypeAreIgnoredAndUndecodableOnesFail) {
  struct Case {
    std::string name;
    Bytes stored;
    // Empty when configure must succeed and merely leave the registration token unset.
    std::optional<SdkErrorKind> error;
  };
  // In the second case byte 1 is the registration type 6, so it is the 9 in the version byte that
  // makes decoding fail.
  const Case cases[] = {
      {"subscription.db", token_bytes(4), std::nullopt},                   // decodes as a subscription token
      {"undecodable.db", Bytes{9, 6, 0, 0}, SdkErrorKind::TokenVersionInvalid},
  };
  for (const auto& [name, stored, error] : cases) {
    const auto identity = keypair::SigningKeyPair::generate();
    with_store(name, [&](storage::Connection& connection) -> Result<void> {
      if (auto made = storage::query::keypair_signing_create(connection, identity, 2048, 1); !made) return made;
      return insert_registration_row(connection, identity.public_key, stored);
    });
    Account account;
    auto configured = configure(account, name);
    if (error) {
      ASSERT_FALSE(configured.has_value()) << name;
      EXPECT_EQ(configured.error(), *error) << name;
      // The identity pair in the store is readable, yet it must not show either: a failed
      // configure leaves no part of its work in the account.
      EXPECT_EQ(account.authenticator()->keypair(), nullptr) << name;
      EXPECT_EQ(account.storage()->load(), nullptr) << name;
      // Opened and closed again: the failed configure holds the store no longer.
      EXPECT_TRUE(storage::StoreLock::acquire(store_path(name)).has_value()) << name;
    } else {
      ASSERT_TRUE(configured.has_value()) << name;
      EXPECT_EQ(account.authenticator()->keypair()->public_key, identity.public_key) << name;
      EXPECT_EQ(account.authenticator()->registration_token(), nullptr) << name;
    }
  }
}

// A user of the store's connection that outlives shutdown (a delivery whose callback still
// runs) keeps the store from every other account until it lets go.
TEST_F(DevnetAccount, TheStoreStaysHeldUntilTheLastUserOfItsConnectionLetsGo) {
  Account account;
  ASSERT_TRUE(configure(account, "store.db").has_value());
  auto user = account.storage()->load();
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(account.shutdown().has_value());
  EXPECT_EQ(account.storage()->load(), nullptr);

  auto refused = storage::StoreLock::acquire(store_path("store.db"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SdkErrorKind::StorageLocked);
  // Still open for its user, but sealed: the account's work commits nothing more there, only
  // the retire of an event whose callback has returned does.
  const auto read = [&](storage::Transaction::OnSealed on_sealed) -> Result<std::size_t> {
    // Each path after begin ends the transaction by moving it into either rollback or commit. An
    // error is passed on unchanged, so the caller can compare it with the expected one.
    auto transaction = storage::Transaction::begin(*user, on_sealed);
    if (!transaction) return fail(transaction.error());
    auto rows = storage::query::keypair_signing_by_roles(*user, 2048);
    if (!rows) return fail(std::move(*transaction).rollback(rows.error()));
    if (auto committed = std::move(*transaction).commit(); !committed) return fail(committed.error());
    return rows->size();
  };
  EXPECT_EQ(read(storage::Transaction::OnSealed::Refuse), Result<std::size_t>(fail(SdkErrorKind::AccountNotConfigured)));
  // The one row is the identity pair that configure made for the new store.
  EXPECT_EQ(read(storage::Transaction::OnSealed::Proceed), Result<std::size_t>(1u));

  user.reset();
  // The acquired lock is a temporary that is released at the end of this statement, which leaves
  // the store free for the configure below.
  EXPECT_TRUE(storage::StoreLock::acquire(store_path("store.db")).has_value());
  Account next;
  EXPECT_TRUE(configure(next, "store.db").has_value());
}

TEST_F(DevnetAccount, ShutdownIsRefusedOnTheAccountsOwnThreadsAndHappensOnce) {
  Seen seen;
  Account account;
  ASSERT_TRUE(configure(account, "store.db", seen.callbacks()).has_value());
  // The disconnect handler hears of a normal end only if the client was connected, so the single
  // disconnect checked below depends on this wait.
  ASSERT_TRUE(seen.wait([&] { return seen.connects == 1; }));
  std::promise<Result<void>> from_runtime;
  // Runs shutdown on one of the account's own threads. Capturing by reference is sound because the
  // test blocks on the future until the result has been set.
  asio::post(account.runtime(), [&] { from_runtime.set_value(account.shutdown()); });
  auto refused = from_runtime.get_future().get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SdkErrorKind::TaskTransitionInvalid);
  // The refusal changed nothing: the store is still loaded, and the shutdown from the test thread
  // can succeed.
  EXPECT_NE(account.storage()->load(), nullptr);

  EXPECT_TRUE(account.shutdown().has_value());
  EXPECT_EQ(account.websocket()->load(), nullptr);
  {
    // The end of a live connection is told once, as a normal end.
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.disconnects.size(), 1u);
    EXPECT_TRUE(seen.disconnects.front().has_value());
  }
  EXPECT_EQ(account.shutdown().error(), SdkErrorKind::AccountNotConfigured);
  // The store was closed: it opens again at once.
  with_store("store.db", [](storage::Connection&) -> Result<void> { return {}; });
}

}  // namespace
