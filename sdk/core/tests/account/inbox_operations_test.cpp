// Inbox open and close against the devnet relay, on real stores.

#include "account/inbox_operations.hpp"

#include <gtest/gtest.h>
#include <sqlcipher4/sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>

#include "devnet_account_fixture.hpp"
#include "encoding/hex.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"
#include "transport/relay_generated.h"
#include "vumo/test/scaled.hpp"

namespace {

using namespace account_test;
using account::Account;
namespace asio = boost::asio;

// What the store holds for one inbox, read through the address it is interned under.
struct InboxRows {
  // -1 means that no row was found or that the column was NULL.
  std::int64_t keypair_roles = -1;
  std::int64_t keypair_created = -1;
  std::vector<std::pair<std::int64_t, Bytes>> tokens;  // kind and token, from = to = for = the inbox
  // Only the inbox's subscription to itself appears here; subscriptions by other addresses show up
  // in the count below.
  std::vector<std::int64_t> subscription_offsets;      // to = as = the inbox
  std::int64_t subscriptions_of_inbox = 0;             // whoever subscribes
  // Includes rows whose subscription is gone, so an expiry that outlives its subscription is still
  // seen.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> ttls;  // entity type, created, expires
};

// Runs five queries, each bound to the inbox address, and returns the first error. An inbox that
// is not stored is no error: the fields then keep their defaults.
Result<InboxRows> read_inbox_rows(storage::Connection& connection, const Bytes& inbox) {
  namespace st = storage::statement;
  InboxRows rows;
  // Prepares one statement, binds the address and calls `read` for each row. ?1 may occur several
  // times in the SQL, as in the token query, and the single bind fills every occurrence.
  auto each_row = [&](const char* sql, const std::function<Result<void>(storage::Statement&)>& read) -> Result<void> {
    auto statement = st::prepare(connection, sql);
    if (!statement) return fail(statement.error());
    if (auto bound = st::bind_blob(*statement, 1, inbox); !bound) return bound;
    for (;;) {
      // Three outcomes: an error, false when the rows have run out, or true with a row ready to
      // read.
      auto row = st::step_row(*statement);
      if (!row) return fail(row.error());
      if (!*row) return {};
      if (auto done = read(*statement); !done) return done;
    }
  };
  auto integer = [](storage::Statement& statement, int column) {
    return st::column_integer_optional(statement, column).value().value_or(-1);
  };
  // For an address that was not interned this subquery gives NULL, and a comparison with NULL
  // matches no row.
  const auto id = "(SELECT id FROM addresses WHERE address = ?1)";
  // The temporary string lives until the end of the full expression, so the pointer from c_str()
  // stays valid throughout the each_row call.
  auto read = each_row((std::string("SELECT roles, created_at FROM keypairs WHERE address = ") + id + ";").c_str(),
                       [&](storage::Statement& statement) -> Result<void> {
                         rows.keypair_roles = integer(statement, 0);
                         rows.keypair_created = integer(statement, 1);
                         return {};
                       });
  if (!read) return fail(read.error());
  // A token counts only when the inbox fills all three address columns; one issued to or for
  // another address is left out.
  read = each_row((std::string("SELECT kind, token FROM tokens WHERE from_address = ") + id + " AND to_address = " + id +
                   " AND for_address = " + id + ";")
                      .c_str(),
                  [&](storage::Statement& statement) -> Result<void> {
                    rows.tokens.emplace_back(integer(statement, 0), st::column_blob_optional(statement, 1).value().value());
                    return {};
                  });
  if (!read) return fail(read.error());
  read = each_row(
      (std::string("SELECT offset FROM subscriptions WHERE to_address = ") + id + " AND as_address = " + id + ";").c_str(),
      [&](storage::Statement& statement) -> Result<void> {
        rows.subscription_offsets.push_back(integer(statement, 0));
        return {};
      });
  if (!read) return fail(read.error());
  // Unlike the query before it, this one does not restrict as_address, so a subscription another
  // address holds on the inbox is counted too.
  read = each_row((std::string("SELECT COUNT(*) FROM subscriptions WHERE to_address = ") + id + ";").c_str(),
                  [&](storage::Statement& statement) -> Result<void> {
                    rows.subscriptions_of_inbox = integer(statement, 0);
                    return {};
                  });
  if (!read) return fail(read.error());
  // The expiry rows that name a subscription of the inbox, or a subscription since removed.
  read = each_row("SELECT entity_type, created, expires FROM ttls WHERE entity_type = 5 AND "
                  "(entity_id IN (SELECT subscriptions.id FROM subscriptions JOIN addresses ON "
                  "addresses.id = subscriptions.to_address WHERE addresses.address = ?1) OR "
                  "entity_id NOT IN (SELECT id FROM subscriptions));",
                  [&](storage::Statement& statement) -> Result<void> {
                    rows.ttls.emplace_back(integer(statement, 0), integer(statement, 1), integer(statement, 2));
                    return {};
                  });
  if (!read) return fail(read.error());
  return rows;
}

// Reads inside one transaction, so the five queries see the same state of the store. A failed read
// is recorded as a test failure and yields default rows, which lets the caller carry on to its own
// checks.
InboxRows inbox_rows(Account& account, const Bytes& inbox) {
  auto rows = storage::Transaction::run(*account.storage()->load(),
                                        [&](storage::Connection& connection) { return read_inbox_rows(connection, inbox); });
  EXPECT_TRUE(rows.has_value()) << rows.error();
  return rows.value_or(InboxRows{});
}

// Looks at the socket client's own list of subscriptions, not at the store, so it can disagree
// with the rows read by inbox_rows.
bool websocket_subscribed(Account& account, const Bytes& inbox) {
  for (const auto& subscription : account.websocket()->load()->subscriptions()) {
    if (subscription.to_address == inbox) return true;
  }
  return false;
}

// A key-package payload (relay payload type 4) from `sender` to `recipient`.
Bytes key_package_payload(const Bytes& sender, const Bytes& recipient, std::uint64_t sequence) {
  // Two buffers are nested: the body is finished first, and its bytes then become the content
  // vector of the outer payload. FlatBuffers needs the vectors created before the table that
  // refers to them.
  flatbuffers::FlatBufferBuilder body;
  const Bytes package{0x01, 0x02, 0x03}, send{0x04};
  auto package_offset = body.CreateVector(package);
  auto send_offset = body.CreateVector(send);
  body.Finish(vumo::relay::CreateKeyPackageBody(body, package_offset, send_offset));
  flatbuffers::FlatBufferBuilder payload;
  auto content = payload.CreateVector(body.GetBufferPointer(), body.GetSize());
  auto recipient_offset = payload.CreateVector(recipient);
  auto sender_offset = payload.CreateVector(sender);
  payload.Finish(vumo::relay::CreateProtocolPayload(payload, 4, sequence, time::ntp::network_now_unix_seconds(),
                                                    sender_offset, recipient_offset, content));
  // Copies the bytes out, because the builder frees its buffer when the function returns.
  return Bytes(payload.GetBufferPointer(), payload.GetBufferPointer() + payload.GetSize());
}

// Runs a coroutine on a shared one-thread pool and blocks until it ends; get() rethrows what the
// coroutine threw. Calling it from the pool's own thread would hang, as that thread would wait for
// work only it can run.
template <class T>
T run(asio::awaitable<T> work) {
  static asio::thread_pool pool(1);
  return asio::co_spawn(pool, std::move(work), asio::use_future).get();
}

// Sends a key package from B's inbox to `to` through B's own relay client.
void send_key_package(Account& from_account, const Bytes& from_inbox, const Bytes& to, std::uint64_t sequence) {
  // open_inbox gives back only the address, so the signing key pair is read from the sender's
  // store.
  auto sender = storage::Transaction::run(*from_account.storage()->load(), [&](storage::Connection& connection) {
    return storage::query::keypair_signing_by_address(connection, from_inbox);
  });
  ASSERT_TRUE(sender.has_value() && sender->has_value());
  // The 20-byte argument repeats the low byte of the sequence: sends 1 and 2 differ in it, while 1
  // and 257 would not.
  auto sent = run(from_account.websocket()->load()->send({}, **sender, to, key_package_payload(from_inbox, to, sequence),
                                                         sequence, Bytes(20, static_cast<std::uint8_t>(sequence)), 4));
  ASSERT_TRUE(sent.has_value()) << sent.error();
}

// Records the senders of what reaches the account on its inboxes, whichever callback the
// account hands relay events to.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Bytes, Bytes>> events;  // sender, recipient

  // May run on a thread of the account while the test waits, so the list is changed only under the
  // mutex.
  void add(Bytes sender, Bytes recipient) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(sender), std::move(recipient));
    changed.notify_all();
  }
  // The predicate is tested before the first wait, so an event that arrived earlier is found at
  // once. Returns false when the scaled 20 seconds pass without it.
  bool wait_for(const Bytes& sender, const Bytes& recipient) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), [&] {
      return std::find(events.begin(), events.end(), std::pair{sender, recipient}) != events.end();
    });
  }

  // Must be a template: only then does `if constexpr` drop the branch for a callback the type does
  // not have. The callbacks capture `this`, so this object has to outlive the account that calls
  // them.
  template <class Callbacks>
  void watch(Callbacks& callbacks) {
    if constexpr (requires(Callbacks& c) { c.on_relay_message; }) {
      callbacks.on_relay_message = [this](auto message) { add(message.sender, message.recipient); };
    }
    callbacks.on_key_package = [this](account::KeyPackage key_package) {
      // A missing recipient is recorded as empty bytes, which cannot equal a 33-byte inbox
      // address.
      add(key_package.sender, key_package.recipient.value_or(Bytes{}));
    };
  }
};

class InboxOperations : public DevnetAccount {};

TEST_F(InboxOperations, OpenStoresTheInboxWithAnExpiryRowOnlyWhenItExpires) {
  Seen seen;
  Account account;
  ASSERT_NO_FATAL_FAILURE(configure_connected(account, "store.db", seen));
  const std::int64_t later = time::ntp::network_now_unix_seconds() + 3600;
  // An expiry already past is stored as it is: the next stored-work pass closes the inbox.
  for (const std::int64_t expires : {std::int64_t{0}, std::int64_t{-5}, later, std::int64_t{1000}}) {
    // Taken from the same network clock on both sides of the call, these two bound the creation
    // time without fixing it to one second.
    const auto before = time::ntp::network_now_unix_seconds();
    auto opened = open_inbox(account, expires);
    const auto after = time::ntp::network_now_unix_seconds();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const Bytes inbox = *opened;
    ASSERT_EQ(inbox.size(), 33u);
    EXPECT_EQ(inbox[0], 0);

    const auto rows = inbox_rows(account, inbox);
    EXPECT_EQ(rows.keypair_roles, account::inbox_key_role) << expires;
    // The key pair's creation time is the reference for the whole open: the token's issue time and
    // the subscription's offset must equal it. The expiry row may be stamped later, but not after
    // the call returned.
    const auto start = rows.keypair_created;
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    ASSERT_EQ(rows.tokens.size(), 1u);
    EXPECT_EQ(rows.tokens[0].first, 3);
    auto token = token::Token::decode(rows.tokens[0].second);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->kind(), token::TokenKind::Subscription);
    EXPECT_EQ(token->bytes().size(), 172u);
    EXPECT_EQ(token->issued(), start);
    EXPECT_EQ(rows.subscription_offsets, std::vector<std::int64_t>{start});
    // The sign decides: 0 and -5 leave no expiry row, while 1000, though long past, is stored just
    // like the future time.
    if (expires > 0) {
      ASSERT_EQ(rows.ttls.size(), 1u);
      EXPECT_EQ(std::get<0>(rows.ttls[0]), 5);
      EXPECT_GE(std::get<1>(rows.ttls[0]), start);
      EXPECT_LE(std::get<1>(rows.ttls[0]), after);
      EXPECT_EQ(std::get<2>(rows.ttls[0]), expires);
    } else {
      EXPECT_TRUE(rows.ttls.empty()) << expires;
    }
    EXPECT_TRUE(websocket_subscribed(account, inbox));
  }
  // Counts the whole table, because inbox_rows sees only rows tied to one inbox or to a removed
  // subscription. Of the four opens, two had a positive expiry, hence 2.
  auto all_ttls = in_store(account, [](storage::Connection& connection) -> Result<std::int64_t> {
    auto statement = storage::statement::prepare(connection, "SELECT COUNT(*) FROM ttls;");
    if (!statement) return fail(statement.error());
    if (auto row = storage::statement::step_row(*statement); !row) return fail(row.error());
    return storage::statement::column_integer_optional(*statement, 0).value().value_or(-1);
  });
  EXPECT_EQ(all_ttls, Result<std::int64_t>(2));
}

TEST_F(InboxOperations, AnOpenedInboxReceivesWhatAnotherAccountSendsAndCloseEndsIt) {
  Seen seen_a, seen_b;
  // Declared before the accounts and so destroyed after them, since the callbacks of `a` point
  // into it.
  Received received_a;
  Account a, b;
  ASSERT_NO_FATAL_FAILURE(
      configure_connected(a, "a.db", seen_a, [&](account::AccountCallbacks& callbacks) { received_a.watch(callbacks); }));
  ASSERT_NO_FATAL_FAILURE(configure_connected(b, "b.db", seen_b));
  auto inbox_a = open_inbox(a, 0);
  auto inbox_b = open_inbox(b, 0);
  ASSERT_TRUE(inbox_a.has_value()) << inbox_a.error();
  ASSERT_TRUE(inbox_b.has_value()) << inbox_b.error();

  ASSERT_NO_FATAL_FAILURE(send_key_package(b, *inbox_b, *inbox_a, 1));
  EXPECT_TRUE(received_a.wait_for(*inbox_b, *inbox_a));

  // A second subscriber of the same inbox: close forgets every subscription of the inbox.
  auto extra = in_store(a, [&](storage::Connection& connection) -> Result<void> {
    // The address is interned first, because the subscription row refers to addresses by id.
    if (auto interned = storage::query::address_create(connection, *inbox_b); !interned) return interned;
    return storage::query::subscription_create(connection, *inbox_a, *inbox_b, 1);
  });
  ASSERT_TRUE(extra.has_value()) << extra.error();
  const auto before = inbox_rows(a, *inbox_a);
  // The inbox's own subscription and the one just added.
  ASSERT_EQ(before.subscriptions_of_inbox, 2);

  auto closed = close_inbox(a, *inbox_a);
  ASSERT_TRUE(closed.has_value()) << closed.error();
  const auto after = inbox_rows(a, *inbox_a);
  EXPECT_EQ(after.subscriptions_of_inbox, 0);
  // Close removes subscriptions only: the key pair, the token and the expiry rows must read the
  // same as before.
  EXPECT_EQ(after.keypair_roles, before.keypair_roles);
  EXPECT_EQ(after.tokens, before.tokens);
  EXPECT_EQ(after.ttls, before.ttls);

  // The relay knows the inbox is closed: B's next message to it is refused, and B drops its
  // subscription-side view of it.
  ASSERT_NO_FATAL_FAILURE(send_key_package(b, *inbox_b, *inbox_a, 2));
  // The send itself still reports success, so the refusal is observed through the line B logs.
  EXPECT_TRUE(log_recorder().saw("socket: subscription " + encoding::hex_encode(*inbox_b) + " to " +
                              encoding::hex_encode(*inbox_a) +
                              " inbox failed as inbox has been closed, removing subscription"));
}

TEST_F(InboxOperations, ExpiringInboxKeepsItsExpiryRowAfterClose) {
  Seen seen;
  Account account;
  ASSERT_NO_FATAL_FAILURE(configure_connected(account, "store.db", seen));
  const std::int64_t expires = time::ntp::network_now_unix_seconds() + 600;
  auto inbox = open_inbox(account, expires);
  ASSERT_TRUE(inbox.has_value()) << inbox.error();
  ASSERT_TRUE(close_inbox(account, *inbox).has_value());
  const auto rows = inbox_rows(account, *inbox);
  EXPECT_EQ(rows.subscriptions_of_inbox, 0);
  // No subscription of the inbox is left, so this row is found by the part of the query that looks
  // for ids no longer in the subscriptions table.
  ASSERT_EQ(rows.ttls.size(), 1u);
  EXPECT_EQ(std::get<2>(rows.ttls[0]), expires);
  EXPECT_EQ(rows.keypair_roles, account::inbox_key_role);
  EXPECT_EQ(rows.tokens.size(), 1u);
}

TEST_F(InboxOperations, ClosingAnInboxWithoutAStoredKeyPairSendsNothing) {
  Seen seen;
  Account account;
  ASSERT_NO_FATAL_FAILURE(configure_connected(account, "store.db", seen));
  // Compared as a difference, since the recorder may already hold such lines from earlier work.
  const auto sent_before = log_recorder().count_containing("socket: submitting close event");
  // The key pair is freshly generated and not stored, so the close has nothing to sign with and
  // must end before it submits anything.
  auto closed = close_inbox(account, keypair::SigningKeyPair::generate().public_key);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), SdkErrorKind::KeyPairNotFound);
  EXPECT_EQ(log_recorder().count_containing("socket: submitting close event"), sent_before);
}

TEST_F(InboxOperations, OperationsOnAnAccountThatIsNotConfiguredReportIt) {
  Account account;
  auto opened = open_inbox(account, 0);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), SdkErrorKind::AccountNotConfigured);
  // The missing configuration is reported ahead of the missing key pair, although this address has
  // none stored either.
  auto closed = close_inbox(account, Bytes(33, 0));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), SdkErrorKind::AccountNotConfigured);
}

TEST_F(InboxOperations, AnOpenTheRelayNeverGotStoresNothing) {
  Seen seen;
  Account account;
  ASSERT_NO_FATAL_FAILURE(configure_connected(account, "store.db", seen));
  relay_->stop();
  // Waits until the account has noticed the loss; otherwise the open could start on a connection
  // that still looks alive.
  ASSERT_TRUE(seen.wait([&] { return !seen.disconnects.empty(); }));
  auto opened = open_inbox(account, 0);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), SdkErrorKind::HTTPRequestConnectionTimeout);
  // The failed open returned no address to look up, so the search goes by the role that inbox keys
  // carry.
  auto inboxes = in_store(account, [](storage::Connection& connection) {
    return storage::query::keypair_signing_by_roles(connection, account::inbox_key_role);
  });
  ASSERT_TRUE(inboxes.has_value()) << inboxes.error();
  EXPECT_TRUE(inboxes->empty());
  auto subscriptions = in_store(account, storage::query::subscription_list);
  ASSERT_TRUE(subscriptions.has_value()) << subscriptions.error();
  EXPECT_TRUE(subscriptions->empty());
}

// The relay goes away between the OPEN and the subscribe: the subscribe's failure is reported
// and the rows committed before it stay. The operation is held between the two by a second
// connection that holds the store file locked; it is known to be there once it holds the
// account connection's mutex while it waits for the file.
TEST_F(InboxOperations, AFailedSubscribeIsReportedAndTheStoredRowsStay) {
  Seen seen;
  Account account;
  ASSERT_NO_FATAL_FAILURE(configure_connected(account, "store.db", seen));
  // Opened with the same key on the same file, so its transaction competes with the account's own
  // connection for the file lock.
  auto blocker = storage::Connection::open(store_path("store.db"), store_key);
  ASSERT_TRUE(blocker.has_value()) << blocker.error();
  auto locked = storage::Transaction::begin(*blocker);
  ASSERT_TRUE(locked.has_value()) << locked.error();

  auto [completion, receiver] = account::deliver_result<Bytes>();
  // Started without waiting for the result: this thread holds the file lock, so a blocking call
  // here would wait for a commit that comes only further down.
  Account::inbox_open(account.parts(), 0, std::move(completion));

  // SQLite returns null here when the connection was opened without serialized threading, and the
  // probe below would then prove nothing.
  sqlite3_mutex* account_mutex = sqlite3_db_mutex(account.storage()->load()->handle());
  ASSERT_NE(account_mutex, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(20s);
  bool waiting_for_the_file = false;
  while (!waiting_for_the_file && std::chrono::steady_clock::now() < deadline) {
    // Getting the mutex means no other thread is inside the connection, so it is given back at
    // once to let the operation in. Failing to get it means another thread holds it.
    if (sqlite3_mutex_try(account_mutex) == SQLITE_OK) {
      sqlite3_mutex_leave(account_mutex);
      std::this_thread::yield();
    } else {
      waiting_for_the_file = true;
    }
  }
  ASSERT_TRUE(waiting_for_the_file) << "the operation never reached its store transaction";

  relay_->stop();
  // The disconnect has to be seen before the commit below. Once the file is released the operation
  // goes on to subscribe, and the connection must be gone by then.
  ASSERT_TRUE(seen.wait([&] { return !seen.disconnects.empty(); }));
  // Ends the blocking transaction and frees the file, so the held operation can store its rows.
  ASSERT_TRUE(std::move(*locked).commit().has_value());

  auto opened = receiver.wait();
  ASSERT_FALSE(opened.has_value());
  // Differs from the error of an open that never reached the relay, which tells the two failing
  // steps apart.
  EXPECT_EQ(opened.error(), SdkErrorKind::WebsocketConnectionClosed);
  // The one inbox key pair the account holds besides its identity is the new inbox.
  auto inboxes = in_store(account, [](storage::Connection& connection) {
    return storage::query::keypair_signing_by_roles(connection, account::inbox_key_role);
  });
  ASSERT_TRUE(inboxes.has_value()) << inboxes.error();
  ASSERT_EQ(inboxes->size(), 1u);
  // The open reported an error instead of an address, so the new inbox is identified by its stored
  // key pair.
  const auto rows = inbox_rows(account, inboxes->front().public_key);
  EXPECT_EQ(rows.tokens.size(), 1u);
  EXPECT_EQ(rows.subscription_offsets.size(), 1u);
  storage::Connection::close(std::move(*blocker));
}

}  // namespace
