// The pass over stored work after every connect, on a real account, store and relay: expired
// rows, expired inboxes, the outbox walked oldest first, and what reaches `on_connect`.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/process_queues.hpp"
#include "devnet_fixture.hpp"
#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "time/ntp.hpp"
#include "transport/websocket/events.hpp"

namespace vumo::core::account::testing {
namespace {

using keypair::SigningKeyPair;

// Most tests write their rows with with_store before start(), so the pass that follows the first
// connect already finds them. Work added after start() is seen by a later pass.
class StoredWorkPass : public DevnetFixture {
 protected:
  void TearDown() override {
    // The account goes before the base fixture is torn down and before `seen_` is destroyed, since
    // its callbacks write there.
    account_.reset();
    DevnetFixture::TearDown();
  }

  // Creates the account on store.db and keeps a handle to the connection it uses, so checks see
  // the same store as the pass. A fatal failure in here returns from this helper alone, and the
  // test itself runs on.
  void start(UpkeepOptions upkeep = {}) {
    account_ = std::make_unique<Account>();
    ASSERT_TRUE(configure(*account_, "store.db", seen_.callbacks(), store_key, {}, log::Level::Debug, std::move(upkeep))
                    .has_value());
    store_ = account_->storage()->load();
  }

  // An outbox row of a sent message (its content as `message`), with an explicit id.
  static Result<void> outbox_row(storage::Connection& connection, std::int64_t id, std::int64_t event,
                                 const Bytes& from, const Bytes& to, const Bytes& reference, std::int64_t sequence,
                                 const Bytes& message = Bytes{'m'}) {
    // The recipient is added to the address table here so the subquery finds its id. The sender is
    // not: a test must have stored its key pair or its address first, or the subquery gives NULL.
    if (auto interned = storage::query::address_create(connection, to); !interned) return interned;
    auto statement = storage::statement::prepare(
        connection,
        "INSERT INTO outbox (id, event, reference, from_address, to_address, message, timestamp, sequence) VALUES "
        "(?1, ?2, ?3, (SELECT id FROM addresses WHERE address = ?4 LIMIT 1), "
        "(SELECT id FROM addresses WHERE address = ?5 LIMIT 1), ?6, 1, ?7);");
    if (!statement) return fail(statement.error());
    // All seven binds run while the list is built. The loop then returns the first error among
    // them.
    for (auto bound : {storage::statement::bind_integer(*statement, 1, id),
                       storage::statement::bind_integer(*statement, 2, event),
                       // An empty reference stands for none.
                       reference.empty() ? storage::statement::bind_null(*statement, 3)
                                         : storage::statement::bind_blob(*statement, 3, reference),
                       storage::statement::bind_blob(*statement, 4, from),
                       storage::statement::bind_blob(*statement, 5, to),
                       storage::statement::bind_blob(*statement, 6, message),
                       storage::statement::bind_integer(*statement, 7, sequence)}) {
      if (!bound) return bound;
    }
    // The insert gives no row, so a single step carries it out.
    return storage::statement::step(*statement);
  }

  std::int64_t outbox_count() { return count(*store_, "SELECT count(*) FROM outbox;"); }
  // Returns a copy, so a later acknowledgement can't change the list during a comparison.
  std::vector<Bytes> acknowledged() { return seen_.read([&] { return seen_.acknowledged; }); }
  int connects() { return seen_.read([&] { return seen_.connects; }); }

  Seen seen_;
  std::unique_ptr<Account> account_;
  std::shared_ptr<storage::Connection> store_;
  SigningKeyPair sender_ = SigningKeyPair::generate();
  Bytes recipient_ = SigningKeyPair::generate().public_key;
};

TEST_F(StoredWorkPass, ARunWithNothingStoredTellsTheApplicationOnce) {
  // Marks the end of the log so far, so lines from earlier tests are not counted.
  const auto first = log_recorder().size();
  start();
  // on_connect comes at the end of the pass, so once it is seen the lines of all three steps have
  // been written.
  ASSERT_TRUE(seen_.wait([&] { return seen_.connects == 1; }));
  const auto lines = log_recorder().since(first);
  for (const std::string line :
       {"cleanup: purging unused resources", "socket: inbox process", "socket: outbox process"}) {
    // Exactly one of each: a second pass after the same connect would show up here as 2.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
  EXPECT_EQ(connects(), 1);
}

TEST_F(StoredWorkPass, ExpiredRowsArePurgedAndAnExpiredInboxIsClosedOnce) {
  const auto inbox = SigningKeyPair::generate();
  const auto subscriber = SigningKeyPair::generate();
  const auto foreign_inbox = SigningKeyPair::generate();
  const auto lasting = SigningKeyPair::generate();
  const std::int64_t now = time::ntp::network_now_unix_seconds();
  with_store("store.db", [&](storage::Connection& connection) -> Result<void> {
    // The store is new, so ids follow the order of insertion: the inbox gets key pair 1, and the
    // subscriptions below get 1 to 4. The expiry rows rely on these numbers.
    for (const auto* pair : {&inbox, &subscriber, &foreign_inbox, &lasting}) {
      if (auto made = storage::query::keypair_signing_create(connection, *pair, 128, 1); !made) return made;
    }
    // Subscriptions 1 and 2 are the inbox's, as itself and as another key; 3 is another
    // inbox's, subscribed by a key that is not that inbox; 4 lasts.
    for (const auto& [to, as] : {std::pair{&inbox, &inbox}, std::pair{&inbox, &subscriber},
                                 std::pair{&foreign_inbox, &subscriber}, std::pair{&lasting, &lasting}}) {
      if (auto made = storage::query::subscription_create(connection, to->public_key, as->public_key, 0); !made) {
        return made;
      }
    }
    if (auto made = execute(connection,
                            "INSERT INTO mls_key_packages (version, hash_ref, key_package) VALUES (1, x'01', x'02');");
        !made) {
      return made;
    }
    if (auto made = execute(connection, "INSERT INTO user_values (key, value, modified) VALUES ('k', x'00', 1);");
        !made) {
      return made;
    }
    // In the expiry rows below, entity type 5 is a subscription, 1 a key pair, 2 a key package and
    // 6 a user value. Subscription 4 is the one entry that lies in the future.
    const std::string past = std::to_string(now - 10), future = std::to_string(now + 3600);
    // Key pair 1 is the inbox's.
    return execute(connection, "INSERT INTO ttls (entity_id, entity_type, created, expires) VALUES "
                               "(1, 5, 1, " + past + "), (2, 5, 1, " + past + "), (3, 5, 1, " + past + "), "
                               "(4, 5, 1, " + future + "), (1, 1, 1, " + past + "), (1, 2, 1, " + past + "), "
                               "(1, 6, 1, " + past + ");");
  });
  start();
  ASSERT_TRUE(seen_.wait([&] { return seen_.connects == 1; }));

  // Two of this inbox's subscriptions expire in the same pass, yet it is closed once.
  EXPECT_EQ(log_recorder().count("cleanup: closing expired inbox: " + encoding::hex_encode(inbox.public_key)), 1u);
  // Its subscription was held by another key, so the row is removed without closing the inbox.
  EXPECT_EQ(log_recorder().count("cleanup: closing expired inbox: " + encoding::hex_encode(foreign_inbox.public_key)),
            0u);
  // The comparison gives 1 when row 4 alone is left. It folds the list of ids into an integer,
  // which is what count() can read.
  EXPECT_EQ(count(*store_, "SELECT group_concat(id) = '4' FROM subscriptions;"), 1);
  // Counts each expiry entry except that of subscription 4, so used entries must have gone along
  // with the rows they named.
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM ttls WHERE NOT (entity_id = 4 AND entity_type = 5);"), 0);
  // Closing the expired inbox removed its key pair as well.
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM keypairs WHERE id = 1;"), 0);
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM mls_key_packages;"), 0);
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM user_values;"), 0);
}

TEST_F(StoredWorkPass, ExpiredRowsArePurgedWhileConnectedOnceThePurgeIntervalHasPassed) {
  // Time passes for the upkeep loop when the test advances this timer, so ten minutes take no real
  // time.
  auto timer = std::make_shared<transport::websocket::ManualTimer>();
  UpkeepOptions upkeep;
  upkeep.timer = timer;
  upkeep.purge_interval = 600s;
  // The loop wakes every 5 seconds but purges when 600 have passed. The two ticks below fall on
  // either side of that limit.
  upkeep.check_interval = 5s;
  start(upkeep);
  ASSERT_TRUE(seen_.wait([&] { return seen_.connects == 1; }));
  // A key package that expires after the connect's own purge, as an unscanned login leaves one.
  const std::string expired = std::to_string(time::ntp::network_now_unix_seconds() - 1);
  // Package and expiry are written in one transaction, so no purge can see one without the other.
  // The expiry is already past, so how soon the row goes depends on the purge interval alone.
  ASSERT_TRUE(storage::Transaction::run(*store_, [&](storage::Connection& connection) -> Result<void> {
    if (auto made = execute(connection,
                            "INSERT INTO mls_key_packages (version, hash_ref, key_package) VALUES (1, x'01', x'02');");
        !made) {
      return made;
    }
    // The highest id is the package inserted just above.
    return execute(connection, "INSERT INTO ttls (entity_id, entity_type, created, expires) VALUES "
                               "((SELECT max(id) FROM mls_key_packages), 2, 1, " + expired + ");");
  }));
  // True while the loop is asleep with time still to run, which means it has finished its work and
  // waits for the clock.
  const auto pending = [](transport::websocket::Timer::Duration left) { return left > 0s; };
  auto tick = [&](transport::websocket::Timer::Duration by) {
    // The loop must be asleep before the clock moves, or the advance could come before the sleep
    // it is meant to end.
    ASSERT_TRUE(timer->wait_for_sleep(pending));
    timer->advance(by);
    ASSERT_TRUE(timer->wait_for_sleep(pending));  // the round is over
  };

  // 5 seconds since the connect's purge: the loop wakes, finds less than 600 and leaves the row.
  tick(5s);
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM mls_key_packages;"), 1) << "not due yet";
  // Now 605 seconds have passed, so this wake-up purges.
  tick(600s);
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM mls_key_packages;"), 0);
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM ttls;"), 0);
  EXPECT_EQ(connects(), 1) << "purged without a reconnect";
}

TEST_F(StoredWorkPass, TheOutboxGoesOutOldestFirstEachRowWithItsKind) {
  // Each reference is 20 bytes filled with its row id, so the order of the acknowledgements can be
  // read off directly.
  const Bytes r3(20, 3), r5(20, 5), r7(20, 7);
  const auto first = log_recorder().size();
  with_store("store.db", [&](storage::Connection& connection) -> Result<void> {
    if (auto made = storage::query::keypair_signing_create(connection, sender_, 128, 1); !made) return made;
    // The rows go in as 7, 3, 5, 9. Insertion order and id order differ, so the result shows that
    // the walk goes by id.
    if (auto made = outbox_row(connection, 7, 2, sender_.public_key, recipient_, r7, 3); !made) return made;
    if (auto made = outbox_row(connection, 3, 3, sender_.public_key, recipient_, r3, 1); !made) return made;
    if (auto made = outbox_row(connection, 5, 2, sender_.public_key, recipient_, r5, 2); !made) return made;
    // A key package row of connection negotiate holds its whole payload, sent as it stands.
    auto payload = transport::websocket::encode_payload(sender_, recipient_, 4, Bytes{'k'});
    if (!payload) return fail(payload.error());
    return outbox_row(connection, 9, 1, sender_.public_key, recipient_, Bytes{}, 4, *payload);
  });
  start();
  // Four rows but three acknowledgements: the key package row has no reference to report, and the
  // log line below stands for it.
  ASSERT_TRUE(seen_.wait([&] { return seen_.acknowledged.size() == 3 && seen_.connects == 1; }));
  EXPECT_EQ(acknowledged(), (std::vector<Bytes>{r3, r5, r7}));
  EXPECT_TRUE(log_recorder().saw("socket: event (key package) acknowledged"));
  // Every row leaves once the relay has answered it.
  EXPECT_TRUE(eventually([&] { return outbox_count() == 0; }));
  // The relay's own count includes the key package, so it is four.
  EXPECT_EQ(relay_->stored_message_count(), 4u);
  // Row 3 was stored with event 3 and the others with 2, yet it is logged as a message like them.
  const auto lines = log_recorder().since(first);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "socket: event (message) " + encoding::hex_encode(r3) + " acknowledged"),
            1);
}

TEST_F(StoredWorkPass, ARowTheClientCannotTakeEndsTheRunWithoutOnConnect) {
  const auto damaged = keypair::ExchangeKeyPair::generate();  // cannot sign
  with_store("store.db", [&](storage::Connection& connection) -> Result<void> {
    if (auto made = storage::query::keypair_signing_create(connection, sender_, 128, 1); !made) return made;
    // The key pair is found by its address, so the row fails at signing and not because the key is
    // missing. That difference decides whether a row stops the run or is removed.
    if (auto made = storage::query::keypair_exchange_create(connection, damaged, 128, 1); !made) return made;
    if (auto made = outbox_row(connection, 1, 2, sender_.public_key, recipient_, Bytes(20, 1), 1); !made) return made;
    if (auto made = outbox_row(connection, 2, 2, damaged.public_key, recipient_, Bytes(20, 2), 1); !made) return made;
    // This row could be sent, but it lies behind the failing one and must stay.
    return outbox_row(connection, 3, 2, sender_.public_key, recipient_, Bytes(20, 3), 2);
  });
  start();
  ASSERT_TRUE(log_recorder().saw("socket: failed to process outbox " +
                                 SdkError(SdkErrorKind::KeyPairDataIncorrectLength).text()));
  ASSERT_TRUE(seen_.wait([&] { return seen_.acknowledged.size() == 1; }));
  // Row 1 leaves after its answer is handled, which may be later than the callback seen above, so
  // the count is polled.
  EXPECT_TRUE(eventually([&] { return outbox_count() == 2; }));
  // The inner query fixes the order before the ids are joined. Rows 2 and 3 are both kept for a
  // later run.
  EXPECT_EQ(count(*store_, "SELECT group_concat(id) = '2,3' FROM (SELECT id FROM outbox ORDER BY id);"), 1);
  // The run ended at row 2, so the application is not told of a finished connect.
  EXPECT_EQ(connects(), 0);
}

TEST_F(StoredWorkPass, RowsThatCanNeverBeSentAreRemovedAndTheRowsBehindThemGoOut) {
  // Only the address of this sender is stored, never its key pair, so the lookup for signing fails
  // with KeyPairNotFound.
  const auto gone = SigningKeyPair::generate();
  // The key exists for this row, but the 32-byte recipient is refused for its length.
  const Bytes short_recipient(32, 0x07);
  with_store("store.db", [&](storage::Connection& connection) -> Result<void> {
    if (auto made = storage::query::keypair_signing_create(connection, sender_, 128, 1); !made) return made;
    // Without this the sender subquery in outbox_row would find no id, and the row would not name
    // the missing key.
    if (auto made = storage::query::address_create(connection, gone.public_key); !made) return made;
    if (auto made = outbox_row(connection, 1, 2, gone.public_key, recipient_, Bytes(20, 1), 1); !made) return made;
    if (auto made = outbox_row(connection, 2, 2, sender_.public_key, short_recipient, Bytes(20, 2), 1); !made) {
      return made;
    }
    return outbox_row(connection, 3, 2, sender_.public_key, recipient_, Bytes(20, 3), 1);
  });
  start();
  // Unlike a key that can't sign, these two failures do not end the run: row 3 goes out and
  // on_connect still follows.
  ASSERT_TRUE(seen_.wait([&] { return seen_.acknowledged.size() == 1 && seen_.connects == 1; }));
  EXPECT_EQ(acknowledged().front(), Bytes(20, 3));
  EXPECT_TRUE(log_recorder().saw("outbox: removed message that cannot be sent from " +
                                 encoding::hex_encode(sender_.public_key) + " to " +
                                 encoding::hex_encode(short_recipient) + " sequence 1: " +
                                 SdkError(SdkErrorKind::KeyPairPublicKeyInvalidLength).text()));
  EXPECT_TRUE(eventually([&] { return outbox_count() == 0; }));
  EXPECT_TRUE(log_recorder().saw("outbox: removed message that cannot be sent from " +
                                 encoding::hex_encode(gone.public_key) + " to " + encoding::hex_encode(recipient_) +
                                 " sequence 1: " + SdkError(SdkErrorKind::KeyPairNotFound).text()));
}

TEST_F(StoredWorkPass, RowsStayUntilAnsweredSoADroppedConnectionLosesNone) {
  const Bytes r1(20, 1), r2(20, 2), r3(20, 3);
  with_store("store.db", [&](storage::Connection& connection) -> Result<void> {
    if (auto made = storage::query::keypair_signing_create(connection, sender_, 128, 1); !made) return made;
    // The counter serves as both row id and sequence, so the rows go out as 1, 2, 3.
    std::int64_t sequence = 0;
    for (const auto* reference : {&r1, &r2, &r3}) {
      ++sequence;
      if (auto made = outbox_row(connection, sequence, 2, sender_.public_key, recipient_, *reference, sequence); !made) {
        return made;
      }
    }
    return {};
  });
  // The relay still takes and stores messages but does not answer them, which leaves the rows in
  // flight.
  relay_->set_withhold_acknowledgements(true);
  start();
  // on_connect comes although no answer has arrived, so the pass waits for the rows to be handed
  // over and not for their acknowledgement.
  ASSERT_TRUE(seen_.wait([&] { return seen_.connects == 1; }));
  ASSERT_TRUE(eventually([&] { return relay_->stored_message_count() == 3; }));
  // Handed to the client but never answered: nothing has left the outbox.
  EXPECT_EQ(outbox_count(), 3);

  // Answers are switched on before the connection is dropped, so what is sent after the reconnect
  // can be acknowledged.
  relay_->set_withhold_acknowledgements(false);
  relay_->drop_connections();
  ASSERT_TRUE(seen_.wait([&] { return seen_.connects == 2 && seen_.acknowledged.size() == 3; }));
  auto answered = acknowledged();
  // Sorted because this test asks whether each row was answered, not in which order.
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<Bytes>{r1, r2, r3}));
  EXPECT_TRUE(eventually([&] { return outbox_count() == 0; }));
  // Each row went out once on each connection.
  EXPECT_EQ(relay_->stored_message_count(), 6u);
}

TEST_F(StoredWorkPass, PassesOfOneAccountNeverOverlap) {
  with_store("store.db", [&](storage::Connection& connection) -> Result<void> {
    if (auto made = storage::query::keypair_signing_create(connection, sender_, 128, 1); !made) return made;
    for (std::int64_t sequence = 1; sequence <= 3; ++sequence) {
      if (auto made = outbox_row(connection, sequence, 2, sender_.public_key, recipient_,
                                 Bytes(20, static_cast<std::uint8_t>(sequence)), sequence);
          !made) {
        return made;
      }
    }
    return {};
  });
  // Unanswered rows stay in the outbox, so each of the extra passes below finds the same three
  // rows to send.
  relay_->set_withhold_acknowledgements(true);
  start();
  ASSERT_TRUE(seen_.wait([&] { return seen_.connects == 1; }));
  // These three copies are the base of the limit at the end: 3 from the connect, plus 3 passes of
  // 3 rows, is 12.
  ASSERT_TRUE(eventually([&] { return relay_->stored_message_count() == 3; }));

  const auto first = log_recorder().size();
  const auto parts = account_->parts();
  std::uint64_t asked = 0;
  {
    // The request counter and the running flag are shared with the passes on the runtime's
    // threads, so they are read under their mutex.
    std::lock_guard lock(parts.stored_work->mutex);
    asked = parts.stored_work->requests;
  }
  for (int pass = 0; pass < 3; ++pass) {
    // Spawning returns at once, so a later pass can be requested while an earlier one still runs.
    boost::asio::co_spawn(parts.runtime, process_queues(parts), boost::asio::detached);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(parts.stored_work->mutex);
    // Both parts are needed. The flag alone could be clear before the first pass has begun, and
    // the count alone could be reached while a round still runs.
    return parts.stored_work->requests == asked + 3 && !parts.stored_work->running;
  }));
  // The three requests may be merged into fewer rounds, so just one more on_connect is certain.
  EXPECT_GE(connects(), 2);

  // Each round reaches its outbox step before the next round begins.
  std::vector<std::string> steps;
  for (const auto& line : log_recorder().since(first)) {
    if (line == "cleanup: purging unused resources" || line == "socket: outbox process") steps.push_back(line);
  }
  // Without any steps the loop below would pass without checking anything.
  ASSERT_FALSE(steps.empty());
  for (std::size_t index = 0; index < steps.size(); ++index) {
    // Even places must hold the start of a round and odd places its outbox step. Two overlapping
    // rounds could put two purges side by side.
    EXPECT_EQ(steps[index], index % 2 == 0 ? "cleanup: purging unused resources" : "socket: outbox process")
        << "step " << index;
  }
  // An even number means that the last round, too, got as far as its outbox step.
  EXPECT_EQ(steps.size() % 2, 0u);
  // A round that a newer request overtakes stops, so the three passes send the three rows at
  // most once each (fewer when they overlapped), on top of the first connect's copies.
  EXPECT_LE(relay_->stored_message_count(), 12u);
}

}  // namespace
}  // namespace vumo::core::account::testing
