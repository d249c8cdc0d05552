// The inbox on a real store: per-pair order, duplicates, decryption only when a message is
// next, what a failed dequeue leaves, setting aside what never decrypts, and drains that run
// at the same time.

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <thread>

#include "inbox_test_support.hpp"

namespace inbox_test {
namespace {

using account::inbox::DequeueOutcome;
using account::inbox::InboxCursor;
using storage::InboxEventKind;

class Inbox : public AccountInbox {
 protected:
  std::string inbox_rows() {
    return text("SELECT ifnull(group_concat(sequence || '/' || event, ' '), '') FROM (SELECT * FROM inbox ORDER BY id);");
  }
  std::int64_t sequence_rx(const Bytes& sender, const Bytes& recipient) {
    auto found = in_transaction([&](Connection& c) { return storage::query::metrics_sequence_rx(c, sender, recipient); });
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : -1;
  }
  DequeueOutcome dequeue(InboxCursor& cursor) { return account::inbox::dequeue(cursor, *parts_.inbox); }
  void drain() { account::inbox::drain(parts_); }
};

TEST_F(Inbox, NewPairReceivingThreeOneTwoHandsOutOnlyThree) {
  std::vector<std::optional<EnqueueOutcome>> while_handled;
  // Arrivals while 3 is being handled are judged against the sequence_rx that 3 set up.
  auto callbacks = std::make_shared<account::AccountCallbacks>(*parts_.callbacks);
  auto record = callbacks->on_key_package;
  callbacks->on_key_package = [&, record](account::KeyPackage handed) {
    auto outcome = enqueue(key_package(1));
    while_handled.push_back(outcome ? std::optional(*outcome) : std::nullopt);
    record(std::move(handed));
  };
  parts_.callbacks = callbacks;

  ASSERT_EQ(enqueue(key_package(3)), EnqueueOutcome::Next);
  EXPECT_EQ(sequence_rx(peer_.public_key, own_.public_key), 2);
  drain();
  EXPECT_EQ(while_handled, (std::vector<std::optional<EnqueueOutcome>>{EnqueueOutcome::Skipped}));
  EXPECT_EQ(enqueue(key_package(1)), EnqueueOutcome::Skipped);
  EXPECT_EQ(enqueue(key_package(2)), EnqueueOutcome::Skipped);
  drain();
  EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"key package:3"}));
  EXPECT_EQ(sequence_rx(peer_.public_key, own_.public_key), 3);
  EXPECT_EQ(inbox_rows(), "");
}

TEST_F(Inbox, KnownPairReceivingOneThreeTwoHandsOutInSequence) {
  LogCapture log;
  known_pair(peer_.public_key, own_.public_key);
  receive(key_package(1));
  EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"key package:1"}));
  ASSERT_EQ(enqueue(key_package(3)), EnqueueOutcome::Deferred);
  drain();
  EXPECT_EQ(recorder_.seen().size(), 1u) << "3 waits for 2";
  EXPECT_EQ(inbox_rows(), "3/1");
  receive(key_package(2));
  EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"key package:1", "key package:2", "key package:3"}));
  EXPECT_EQ(inbox_rows(), "");
  EXPECT_EQ(sequence_rx(peer_.public_key, own_.public_key), 3);
  const auto debug = log.messages_at(log::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "inbox: stored message, deffered processing"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "inbox: dequeue message (KeyPackage) sequence: 2"), debug.end());
}

TEST_F(Inbox, PairsComeOutInTheOrderTheirRowsWereStored) {
  const Bytes other = keypair::SigningKeyPair::generate().public_key;
  known_pair(peer_.public_key, own_.public_key);
  known_pair(other, own_.public_key);
  for (const auto& message : {key_package(2, other), key_package(1, peer_.public_key), key_package(1, other),
                              key_package(2, peer_.public_key)}) {
    ASSERT_TRUE(enqueue(message));
  }
  // A row whose pair has no metrics row is never chosen.
  const Bytes unpaired = keypair::SigningKeyPair::generate().public_key;
  ASSERT_TRUE(in_transaction([&](Connection& c) -> Result<void> {
    if (auto interned = storage::query::address_create(c, unpaired); !interned) return interned;
    return storage::query::inbox_create(c, InboxEventKind::KeyPackage, unpaired, own_.public_key,
                                        key_package_body({9}, {9}), 1, 1);
  }));
  std::vector<std::pair<Bytes, std::int64_t>> handed;
  InboxCursor cursor(store());
  while (dequeue(cursor) == DequeueOutcome::Message) handed.emplace_back(cursor.message()->sender, cursor.message()->sequence);
  EXPECT_EQ(handed, (std::vector<std::pair<Bytes, std::int64_t>>{
                        {peer_.public_key, 1}, {other, 1}, {other, 2}, {peer_.public_key, 2}}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM inbox;"), 1);
}

TEST_F(Inbox, DuplicatesOwnMessagesAndShortAddressesAreNotStored) {
  known_pair(peer_.public_key, own_.public_key);
  ASSERT_EQ(enqueue(key_package(2)), EnqueueOutcome::Deferred);
  // A second copy while the first is stored: caught by the row count.
  EXPECT_EQ(enqueue(key_package(2)), EnqueueOutcome::Skipped);
  receive(key_package(1));
  // Copies after they were retired: caught by sequence_rx.
  EXPECT_EQ(enqueue(key_package(1)), EnqueueOutcome::Skipped);
  EXPECT_EQ(enqueue(key_package(2)), EnqueueOutcome::Skipped);
  EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"key package:1", "key package:2"}));

  // From an address whose key pair the account holds: its own message, never stored.
  const auto other_own = keypair::SigningKeyPair::generate();
  ASSERT_TRUE(in_transaction([&](Connection& c) { return storage::query::keypair_signing_create(c, other_own, 128, 1); }));
  EXPECT_EQ(enqueue(key_package(1, other_own.public_key)), EnqueueOutcome::Skipped);

  LogCapture log;
  auto short_sender = key_package(5);
  short_sender.sender.resize(32);
  auto short_recipient = key_package(5);
  short_recipient.recipient.resize(20);
  EXPECT_EQ(enqueue(short_sender), EnqueueOutcome::Skipped);
  EXPECT_EQ(enqueue(short_recipient), EnqueueOutcome::Skipped);
  EXPECT_EQ(log.messages_at(log::Level::Warn).size(), 2u);

  EXPECT_EQ(integer("SELECT COUNT(*) FROM inbox;"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM metrics;"), 1);
}

TEST_F(Inbox, UnknownPayloadTypesAndStoredCodesAreHandedOutAsInvalid) {
  ASSERT_EQ(enqueue(event(peer_.public_key, own_.public_key, 1, 7, Bytes{1, 2, 3})), EnqueueOutcome::Next);
  EXPECT_EQ(integer("SELECT event FROM inbox;"), 255);
  known_pair(group_, own_.public_key);
  ASSERT_EQ(enqueue(event(group_, own_.public_key, 1, 4, key_package_body({1}, {2}))), EnqueueOutcome::Next);
  ASSERT_TRUE(storage::statement::execute(store(), "UPDATE inbox SET event = 6 WHERE sequence = 1 AND event = 1;"));

  InboxCursor cursor(store());
  for (int handed = 0; handed < 2; ++handed) {
    ASSERT_EQ(dequeue(cursor), DequeueOutcome::Message);
    EXPECT_EQ(cursor.message()->kind, InboxEventKind::Invalid);
  }
  EXPECT_EQ(dequeue(cursor), DequeueOutcome::Empty);
  // Reaches no callback.
  for (auto kind : {InboxEventKind::Invalid, InboxEventKind::Proposal}) {
    account::handle_messaging_event(parts_, storage::InboxMessage{kind, peer_.public_key, own_.public_key, {}, 1, 1});
  }
  EXPECT_TRUE(recorder_.seen().empty());
}

TEST_F(Inbox, GroupMessageOutOfOrderIsDecryptedOnlyWhenItIsNext) {
  connect_group();
  known_pair(peer_.public_key, group_);
  const auto first = encrypted(envelope_of(chat("first")));
  const auto second_content = encrypted(envelope_of(chat("second")));

  ASSERT_EQ(enqueue(group_message(2, second_content)), EnqueueOutcome::Deferred);
  // Stored as received: encrypted.
  EXPECT_EQ(inbox_rows(), "2/2");
  EXPECT_EQ(text("SELECT lower(hex(message)) FROM inbox;"), encoding::hex_encode(second_content));
  ASSERT_EQ(enqueue(group_message(1, first)), EnqueueOutcome::Next);
  // Next in order: decrypted on the way in.
  EXPECT_EQ(inbox_rows(), "2/2 1/3");

  InboxCursor cursor(store());
  ASSERT_EQ(dequeue(cursor), DequeueOutcome::Message);
  EXPECT_EQ(cursor.message()->sequence, 1);
  ASSERT_EQ(dequeue(cursor), DequeueOutcome::Message);
  EXPECT_EQ(cursor.message()->sequence, 2);
  EXPECT_EQ(cursor.message()->kind, InboxEventKind::DecryptedMessage);
  EXPECT_EQ(cursor.message()->message, envelope_of(chat("second")));
  // The row holds the plaintext now, in the same transaction as the saved ratchet.
  EXPECT_EQ(inbox_rows(), "2/3");
  const Bytes decrypted = cursor.message()->message;

  // Not retired (the drain stopped, say the process ended): handed out again from the stored
  // plaintext, although its MLS key is gone and it could not be decrypted a second time.
  InboxCursor again(store());
  ASSERT_EQ(dequeue(again), DequeueOutcome::Message);
  EXPECT_EQ(again.message()->sequence, 2);
  EXPECT_EQ(again.message()->message, decrypted);
  EXPECT_EQ(dequeue(again), DequeueOutcome::Empty);
  EXPECT_EQ(inbox_rows(), "");
}

TEST_F(Inbox, DecryptedGroupMessagesReachOnMessageInOrder) {
  connect_group();
  known_pair(peer_.public_key, group_);
  const auto one = encrypted(envelope_of(chat("one")));
  const auto two = encrypted(envelope_of(chat("two")));
  ASSERT_EQ(enqueue(group_message(2, two)), EnqueueOutcome::Deferred);
  receive(group_message(1, one));
  ASSERT_EQ(recorder_.messages.size(), 2u);
  EXPECT_EQ(recorder_.messages[0].content.get_if<message::Chat>()->message, "one");
  EXPECT_EQ(recorder_.messages[1].content.get_if<message::Chat>()->message, "two");
  EXPECT_EQ(recorder_.messages[1].sender, peer_.public_key);
  EXPECT_EQ(recorder_.messages[1].recipient, group_);
}

TEST_F(Inbox, AFailingDequeueHandsTheSameMessageOutAgain) {
  known_pair(peer_.public_key, own_.public_key);
  ASSERT_EQ(enqueue(key_package(1)), EnqueueOutcome::Next);
  ASSERT_EQ(enqueue(key_package(2)), EnqueueOutcome::Deferred);
  // A row the store cannot read back fails the dequeue that reaches it.
  ASSERT_TRUE(storage::statement::execute(store(), "UPDATE inbox SET timestamp = 'late' WHERE sequence = 2;"));

  LogCapture log;
  InboxCursor cursor(store());
  ASSERT_EQ(dequeue(cursor), DequeueOutcome::Message);
  EXPECT_EQ(cursor.message()->sequence, 1);
  EXPECT_EQ(dequeue(cursor), DequeueOutcome::Failed);
  EXPECT_EQ(log.messages_at(log::Level::Warn),
            std::vector<std::string>{"inbox: next message error: " +
                                     SdkError(SdkErrorKind::StorageColumnTypeMismatch).text()});
  // Rolled back: 1 keeps its row and its pair its sequence_rx.
  EXPECT_EQ(inbox_rows(), "1/1 2/1");
  EXPECT_EQ(sequence_rx(peer_.public_key, own_.public_key), 0);

  InboxCursor later(store());
  ASSERT_EQ(dequeue(later), DequeueOutcome::Message);
  EXPECT_EQ(later.message()->sequence, 1);
}

TEST_F(Inbox, AMessageThatNeverDecryptsIsSetAsideAndTheOthersGoOn) {
  connect_group();
  const Bytes stranger = keypair::SigningKeyPair::generate().public_key;
  ASSERT_TRUE(in_transaction([&](Connection& c) { return storage::query::address_create(c, stranger); }));
  LogCapture log;
  // Three that cannot be read as the group's messages from their relay sender: not MLS at
  // all, the peer's message claimed by a stranger, and one claimed by the account itself.
  const Bytes garbage = message_body(Bytes(64, 0x99));
  receive(event(peer_.public_key, group_, 1, 2, garbage));
  const Bytes forged = encrypted(envelope_of(chat("forged")));
  receive(event(stranger, group_, 1, 2, forged));
  EXPECT_EQ(inbox_rows(), "1/2 1/2") << "kept encrypted, not lost";
  // The stranger's pair goes on after the set-aside message.
  receive(event(stranger, group_, 2, 4, key_package_body({2}, {2})));
  EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"key package:2"}));

  // The peer's next message decrypts (the forged copy was never applied to the ratchet).
  receive(group_message(2, encrypted(envelope_of(chat("real")))));
  ASSERT_EQ(recorder_.messages.size(), 1u);
  EXPECT_EQ(recorder_.messages[0].content.get_if<message::Chat>()->message, "real");

  // Both stay in the inbox for inspection, behind their pairs' sequence_rx.
  EXPECT_EQ(inbox_rows(), "1/2 1/2");
  EXPECT_EQ(sequence_rx(peer_.public_key, group_), 2);
  EXPECT_EQ(sequence_rx(stranger, group_), 2);
  std::vector<std::string> set_aside;
  for (const auto& line : log.messages_at(log::Level::Warn)) {
    if (line.find("set aside") != std::string::npos) set_aside.push_back(line);
    // Never the content.
    EXPECT_EQ(line.find(encoding::hex_encode(garbage)), std::string::npos);
  }
  EXPECT_EQ(set_aside, (std::vector<std::string>{
                           "inbox: message from " + encoding::hex_encode(peer_.public_key) +
                               " sequence 1 set aside after failed decryption attempts",
                           "inbox: message from " + encoding::hex_encode(stranger) +
                               " sequence 1 set aside after failed decryption attempts"}));
  EXPECT_TRUE(parts_.inbox->failed_decryptions.empty());
}

// Nothing of the application's, its log included, is called while the inbox holds the store: a
// callback that blocks there, or exits the process from there, would keep the account's other
// threads from the store, and a message whose handler had returned would never be retired.
TEST_F(Inbox, NeitherAHandlerNorALogLineIsCalledWhileTheStoreIsHeld) {
  connect_group();
  known_pair(peer_.public_key, own_.public_key);
  sqlite3_mutex* const lock = sqlite3_db_mutex(store().handle());
  std::vector<std::string> called_while_held;
  auto callbacks = std::make_shared<account::AccountCallbacks>(*parts_.callbacks);
  callbacks->on_message = [&, record = callbacks->on_message](account::ReceivedMessage message) {
    if (storage_test::store_held_elsewhere(lock)) called_while_held.push_back("message:" + std::to_string(message.sequence));
    record(std::move(message));
  };
  callbacks->on_key_package = [&, record = callbacks->on_key_package](account::KeyPackage key_package) {
    if (storage_test::store_held_elsewhere(lock)) {
      called_while_held.push_back("key package:" + std::to_string(key_package.sequence));
    }
    record(std::move(key_package));
  };
  parts_.callbacks = callbacks;
  LogCapture log;
  log.watch(store());

  // Out of order, a copy, a gap given up on; a group message decrypted on the way in, and one
  // that never decrypts and is set aside.
  receive(key_package(1));
  ASSERT_EQ(enqueue(key_package(3)), EnqueueOutcome::Deferred);
  receive(key_package(1));
  receive(key_package(2));
  ASSERT_EQ(enqueue(key_package(6)), EnqueueOutcome::Deferred);
  ASSERT_EQ(account::inbox::skip_gap(store(), {peer_.public_key, own_.public_key, 3, 6}), true);
  drain();
  receive(event(peer_.public_key, group_, 1, 2, message_body(Bytes(64, 0x99))));
  receive(group_message(2, encrypted(envelope_of(chat("real")))));

  EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"key package:1", "key package:2", "key package:3",
                                                        "key package:6", "message:2"}));
  EXPECT_EQ(called_while_held, std::vector<std::string>{});
  EXPECT_EQ(log.written_while_held(), std::vector<std::string>{});
  // The lines themselves, written inside the store's transactions, are all there, in order.
  const std::vector<std::string> expected{
      "inbox: message (key package) received_sequence: 1",
      "inbox: got next message (KeyPackage) sequence: 1",
      "inbox: dequeue message (KeyPackage) sequence: 1",
      "inbox: no more events",
      "inbox: message (key package) received_sequence: 3",
      "inbox: message duplicate, skipping last_sequence: 1 received_sequence: 1",
      "inbox: got next message (KeyPackage) sequence: 2",
      "inbox: dequeue message (KeyPackage) sequence: 2",
      "inbox: got next message (KeyPackage) sequence: 3",
      "inbox: skipping messages that never arrived from " + encoding::hex_encode(peer_.public_key) + " to " +
          encoding::hex_encode(own_.public_key) + ": sequence 4 to 5",
      "inbox: got next message (KeyPackage) sequence: 6",
      "inbox: message (message) received_sequence: 1",
      "inbox: message from " + encoding::hex_encode(peer_.public_key) +
          " sequence 1 set aside after failed decryption attempts",
      "inbox: message (message) received_sequence: 2",
      "inbox: got next message (DecryptedMessage) sequence: 2",
  };
  const auto lines = log.messages();
  auto from = lines.begin();
  for (const auto& line : expected) {
    from = std::find(from, lines.end(), line);
    ASSERT_NE(from, lines.end()) << "missing, or out of order: " << line;
    ++from;
  }
}

TEST_F(Inbox, AGroupMessageFromALeafWhoseKeyPairTheAccountHoldsIsRefused) {
  connect_group();
  known_pair(peer_.public_key, group_);
  (void)encrypted(envelope_of(chat("one")));
  ASSERT_EQ(enqueue(group_message(2, encrypted(envelope_of(chat("two"))))), EnqueueOutcome::Deferred);
  // The writer's key pair turns up in the account's own store while the message waits (at
  // arrival it would have been skipped as an own message); 1 is taken as retired.
  ASSERT_TRUE(in_transaction([&](Connection& c) -> Result<void> {
    if (auto stored = storage::query::keypair_signing_create(c, peer_, 128, 1); !stored) return stored;
    return storage::query::metrics_sequence_rx_update(c, 1, peer_.public_key, group_);
  }));
  LogCapture log;
  drain();
  EXPECT_TRUE(recorder_.seen().empty());
  const auto warnings = log.messages_at(log::Level::Warn);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "inbox: next message error: " + SdkError(SdkErrorKind::MessageAuthenticationFailed).text()),
            account::inbox::kDecryptionAttempts);
  EXPECT_EQ(inbox_rows(), "2/2");
  EXPECT_EQ(sequence_rx(peer_.public_key, group_), 2);
}

TEST_F(Inbox, AGapHeldForTheWholeWindowOnOneConnectionIsSkippedAndTheRowsBehindItComeOut) {
  using namespace std::chrono_literals;
  known_pair(peer_.public_key, own_.public_key);
  receive(key_package(1));
  for (std::uint64_t sequence : {4, 5}) ASSERT_EQ(enqueue(key_package(sequence)), EnqueueOutcome::Deferred);
  auto gaps = in_transaction([](Connection& c) { return storage::query::inbox_gaps(c); });
  ASSERT_TRUE(gaps);
  ASSERT_EQ(*gaps, (std::vector<storage::InboxGap>{{peer_.public_key, own_.public_key, 1, 4}}));

  account::inbox::GapWatch watch;
  EXPECT_TRUE(watch.due(*gaps, 0s, 60s, 1, {}).empty());
  EXPECT_TRUE(watch.due(*gaps, 59s, 60s, 1, {}).empty());
  // A reconnect lets the relay replay: the wait starts again.
  EXPECT_TRUE(watch.due(*gaps, 70s, 60s, 2, {}).empty());
  EXPECT_TRUE(watch.due(*gaps, 129s, 60s, 2, {}).empty());
  ASSERT_EQ(watch.due(*gaps, 130s, 60s, 2, {}), *gaps);

  // 3 turns up after all: what was due is no longer the gap, and 2 waits a window of its own.
  ASSERT_EQ(enqueue(key_package(3)), EnqueueOutcome::Deferred);
  EXPECT_EQ(account::inbox::skip_gap(store(), (*gaps)[0]), false);
  gaps = in_transaction([](Connection& c) { return storage::query::inbox_gaps(c); });
  ASSERT_TRUE(gaps);
  ASSERT_EQ(*gaps, (std::vector<storage::InboxGap>{{peer_.public_key, own_.public_key, 1, 3}}));
  EXPECT_TRUE(watch.due(*gaps, 131s, 60s, 2, {}).empty());
  const auto due = watch.due(*gaps, 191s, 60s, 2, {});
  ASSERT_EQ(due, *gaps);

  LogCapture log;
  EXPECT_EQ(account::inbox::skip_gap(store(), due[0]), true);
  EXPECT_EQ(account::inbox::skip_gap(store(), due[0]), false) << "the pair has moved on";
  drain();
  EXPECT_EQ(recorder_.seen(),
            (std::vector<std::string>{"key package:1", "key package:3", "key package:4", "key package:5"}));
  EXPECT_EQ(log.messages_at(log::Level::Warn),
            (std::vector<std::string>{"inbox: skipping messages that never arrived from " +
                                      encoding::hex_encode(peer_.public_key) + " to " +
                                      encoding::hex_encode(own_.public_key) + ": sequence 2"}));

  // 2 was only late: never handed out, it goes out now, and once.
  LogCapture late_log;
  EXPECT_EQ(enqueue(key_package(2)), EnqueueOutcome::Next);
  drain();
  EXPECT_EQ(recorder_.seen().back(), "key package:2");
  EXPECT_EQ(late_log.messages_at(log::Level::Info),
            (std::vector<std::string>{"inbox: message from " + encoding::hex_encode(peer_.public_key) + " to " +
                                      encoding::hex_encode(own_.public_key) +
                                      " sequence 2 arrived after its gap was skipped, delivering it"}));
  EXPECT_EQ(enqueue(key_package(2)), EnqueueOutcome::Skipped) << "a copy of one handed out";
  EXPECT_EQ(sequence_rx(peer_.public_key, own_.public_key), 5);
  EXPECT_EQ(inbox_rows(), "");
}

TEST_F(Inbox, EachLateMessageOfASkippedRunIsHandedOutOnceEvenAfterARestart) {
  known_pair(peer_.public_key, own_.public_key);
  receive(key_package(1));
  ASSERT_EQ(enqueue(key_package(6)), EnqueueOutcome::Deferred);
  ASSERT_EQ(account::inbox::skip_gap(store(), {peer_.public_key, own_.public_key, 1, 6}), true);
  drain();
  EXPECT_EQ(inbox_rows(), "-2/255") << "the run 2 to 5 is remembered in the store";

  receive(key_package(3));
  receive(key_package(3));
  EXPECT_EQ(inbox_rows(), "-2/255 -4/255") << "3 left the run";
  // What the account kept in memory is gone; the store still knows 2, 4 and 5 never came.
  parts_.inbox = std::make_shared<account::inbox::InboxState>();
  for (std::uint64_t sequence : {5, 2, 4, 2, 6, 1}) receive(key_package(sequence));
  EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"key package:1", "key package:6", "key package:3",
                                                        "key package:5", "key package:2", "key package:4"}));
  EXPECT_EQ(sequence_rx(peer_.public_key, own_.public_key), 6);
  EXPECT_EQ(inbox_rows(), "");
  receive(key_package(7));
  EXPECT_EQ(recorder_.seen().back(), "key package:7") << "the pair goes on from its place";
}

// A peer jumps far ahead and then leaves a gap before every message: each gap skipped is a
// run the store remembers, but no more than the bound per pair, the oldest forgotten first,
// and none longer than its time. A late message of a forgotten run is then taken for a copy.
TEST_F(Inbox, SkippedRunsOfAPairAreBoundedAndForgottenAfterTheirTime) {
  known_pair(peer_.public_key, own_.public_key);
  receive(key_package(1));
  constexpr std::int64_t start = 1'800'000'000;
  constexpr std::int64_t bound = storage::kSkippedRunsPerPair;
  constexpr std::int64_t runs = bound + 10;
  const auto skipped_rows = [&] { return integer("SELECT count(*) FROM inbox WHERE sequence < 0;"); };
  // The first run is 2 to 999, then the runs are single numbers: 1001, 1003, ...
  for (std::int64_t run = 0; run < runs; ++run) {
    const auto sequence = static_cast<std::uint64_t>(1000 + 2 * run);
    ASSERT_EQ(enqueue(key_package(sequence)), EnqueueOutcome::Deferred) << sequence;
    auto gaps = in_transaction([](Connection& c) { return storage::query::inbox_gaps(c); });
    ASSERT_TRUE(gaps);
    ASSERT_EQ(gaps->size(), 1U) << sequence;
    ASSERT_EQ(account::inbox::skip_gap(store(), gaps->front(), start + run), true) << sequence;
    drain();
    ASSERT_LE(skipped_rows(), bound) << sequence;
  }
  EXPECT_EQ(skipped_rows(), bound);
  EXPECT_EQ(sequence_rx(peer_.public_key, own_.public_key), 1000 + 2 * (runs - 1));

  // The oldest kept run is that of the message sent `bound` messages before the last.
  const auto oldest_kept = static_cast<std::uint64_t>(1000 + 2 * (runs - bound) - 1);
  const std::size_t handed_out = recorder_.seen().size();
  for (const std::uint64_t forgotten : {500, 1001, static_cast<int>(oldest_kept) - 2}) {
    EXPECT_EQ(enqueue(key_package(forgotten)), EnqueueOutcome::Skipped) << forgotten;
  }
  receive(key_package(oldest_kept));
  EXPECT_EQ(recorder_.seen().size(), handed_out + 1);
  EXPECT_EQ(recorder_.seen().back(), "key package:" + std::to_string(oldest_kept));
  EXPECT_EQ(skipped_rows(), bound - 1);

  // Past their time, by when they were skipped: the first 20 of the runs kept are forgotten.
  const std::int64_t kept = account::inbox::kSkippedRunKept.count();
  const std::int64_t first_kept_at = start + (runs - bound) + 1;
  const std::int64_t now = first_kept_at + 19 + kept;
  ASSERT_TRUE(in_transaction([&](Connection& c) { return storage::query::inbox_skipped_expire(c, now, now - kept); }));
  EXPECT_EQ(skipped_rows(), bound - 1 - 20);
  ASSERT_TRUE(in_transaction([&](Connection& c) {
    return storage::query::inbox_skipped_expire(c, now + bound, now + bound - kept);
  }));
  EXPECT_EQ(skipped_rows(), 0);
}

TEST_F(Inbox, AGapWaitsItsWholeWindowAfterTheReplayOfItsOwnInboxEndsHoweverLongTheReplayTakes) {
  using namespace std::chrono_literals;
  const std::vector<storage::InboxGap> gaps{{peer_.public_key, own_.public_key, 1, 4}};
  const std::set<Bytes> own{own_.public_key};
  const std::set<Bytes> other{group_};
  const std::set<Bytes> none;
  struct Round {
    std::chrono::seconds now;
    const std::set<Bytes>& replaying;
    bool due;
  };
  const std::vector<std::vector<Round>> cases{
      // Its own inbox replays for two windows; the gap's window starts when that is over.
      {{0s, own, false}, {59s, own, false}, {119s, own, false}, {178s, none, false}, {179s, none, true}},
      // Another inbox replaying (or anything arriving there) leaves this gap's window alone.
      {{0s, other, false}, {30s, other, false}, {59s, other, false}, {60s, other, true}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    account::inbox::GapWatch watch;
    for (const Round& round : cases[i]) {
      EXPECT_EQ(watch.due(gaps, round.now, 60s, 1, round.replaying).empty(), !round.due)
          << "case " << i << " at " << round.now.count();
    }
  }
}

TEST_F(Inbox, AGapFilledWithinTheWindowIsHandedOutInOrderAndNeverSkipped) {
  using namespace std::chrono_literals;
  known_pair(peer_.public_key, own_.public_key);
  receive(key_package(1));
  ASSERT_EQ(enqueue(key_package(3)), EnqueueOutcome::Deferred);
  account::inbox::GapWatch watch;
  auto gaps = in_transaction([](Connection& c) { return storage::query::inbox_gaps(c); });
  ASSERT_TRUE(gaps);
  EXPECT_TRUE(watch.due(*gaps, 0s, 60s, 1, {}).empty());
  EXPECT_TRUE(watch.due(*gaps, 59s, 60s, 1, {}).empty());
  receive(key_package(2));
  EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"key package:1", "key package:2", "key package:3"}));
  gaps = in_transaction([](Connection& c) { return storage::query::inbox_gaps(c); });
  ASSERT_TRUE(gaps);
  EXPECT_TRUE(gaps->empty());
  EXPECT_TRUE(watch.due(*gaps, 61s, 60s, 1, {}).empty());
}

TEST_F(Inbox, TwoDrainsAtOnceHandEachMessageOutOnce) {
  std::vector<keypair::SigningKeyPair> senders(4);
  for (auto& sender : senders) sender = keypair::SigningKeyPair::generate();
  constexpr std::uint64_t per_sender = 15;
  // Stored first, then drained from two threads together while more arrive from two more.
  for (const auto& sender : senders) {
    for (std::uint64_t sequence = 1; sequence <= per_sender; ++sequence) {
      ASSERT_TRUE(enqueue(key_package(sequence, sender.public_key)));
    }
  }
  std::vector<keypair::SigningKeyPair> late(2);
  for (auto& sender : late) sender = keypair::SigningKeyPair::generate();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int drainer = 0; drainer < 2; ++drainer) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      drain();
    });
  }
  for (const auto& sender : late) {
    threads.emplace_back([&, sender] {
      while (!go) std::this_thread::yield();
      for (std::uint64_t sequence = 1; sequence <= per_sender; ++sequence) receive(key_package(sequence, sender.public_key));
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  drain();

  std::map<Bytes, std::vector<std::uint64_t>> handed;
  for (const auto& key_package : recorder_.key_packages) handed[key_package.sender].push_back(key_package.sequence);
  ASSERT_EQ(handed.size(), senders.size() + late.size());
  std::vector<std::uint64_t> in_order(per_sender);
  for (std::uint64_t i = 0; i < per_sender; ++i) in_order[i] = i + 1;
  for (const auto& [sender, sequences] : handed) EXPECT_EQ(sequences, in_order) << encoding::hex_encode(sender);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM inbox;"), 0);
}

// With each pair's delivery on a thread of its own, a handler held on one pair's message
// holds up that pair alone: the other pair's messages are handed out meanwhile, and the held
// pair's follow in order, each once, after it returns.
TEST_F(Inbox, AHandlerHeldOnOnePairHoldsUpThatPairAlone) {
  const Bytes other = keypair::SigningKeyPair::generate().public_key;
  known_pair(peer_.public_key, own_.public_key);
  known_pair(other, own_.public_key);
  std::latch entered{1};
  std::latch release{1};
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  auto callbacks = std::make_shared<account::AccountCallbacks>(*parts_.callbacks);
  auto record = callbacks->on_key_package;
  callbacks->on_key_package = [&, record](account::KeyPackage handed) {
    if (handed.sender == peer_.public_key && handed.sequence == 1) {
      entered.count_down();
      release.wait();
    }
    record(std::move(handed));
  };
  callbacks->deliver = [&](std::function<void()> delivery) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back(std::move(delivery));
  };
  parts_.callbacks = callbacks;
  const auto handed_from = [&](const Bytes& sender) {
    std::lock_guard lock(recorder_.mutex);
    std::vector<std::uint64_t> sequences;
    for (const auto& key_package : recorder_.key_packages) {
      if (key_package.sender == sender) sequences.push_back(key_package.sequence);
    }
    return sequences;
  };

  receive(key_package(1));
  entered.wait();
  receive(key_package(2));
  receive(key_package(3));
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) receive(key_package(sequence, other));
  // The other pair's deliveries run to their end while the first pair's is still held.
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(threads_mutex);
    ended.swap(threads);
  }
  for (std::size_t i = 1; i < ended.size(); ++i) ended[i].join();
  EXPECT_EQ(handed_from(other), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(handed_from(peer_.public_key).empty());

  release.count_down();
  ended.front().join();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(handed_from(peer_.public_key), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM inbox;"), 0);
}

}  // namespace
}  // namespace inbox_test
