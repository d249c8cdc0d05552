// The relay's event handling without sockets: every frame a client can send, cut short or
// with any one byte altered, is answered once and never takes the relay down.
#include "relay_hub.hpp"

#include <gtest/gtest.h>

#include <set>

#include "relay_test_events.hpp"

namespace {

using namespace relay_test;
using vumo::devnet::relay::Frame;
using vumo::devnet::relay::RelayHub;

// Records frames as the hub hands them over, within the hub's own call, so a test can check them
// as soon as handle_frame() returns.
class RecordingPeer : public vumo::devnet::relay::Peer {
 public:
  void deliver(Frame frame) override { frames.push_back(std::move(frame)); }
  std::vector<Frame> frames;
};

constexpr std::int64_t kNow = 1'800'000'000;

// Sends five valid events, one of each kind, and expects an acknowledgement for each. Then it
// sends each cut to every shorter length and with each single byte altered, and expects one answer
// every time.
TEST(RelayHub, EveryDamagedEventIsAnsweredExactlyOnce) {
  const auto inbox = SigningKeyPair::generate();
  const auto sender = SigningKeyPair::generate();
  const auto member = SigningKeyPair::generate();
  // Lets `member` subscribe to the inbox without its key: the second subscribe entry below is
  // signed by `member` and carries this token.
  const Bytes granted = vumo::core::token::issue_subscription_token(inbox, member.public_key, kNow).value();
  const Bytes id = event_id();
  // The identity token has to decode and is not checked further, so these two bytes are enough.
  const Bytes registration{1, 6};

  vumo::core::token::Authenticator authenticator;
  authenticator.set_keypair(sender);
  const Bytes token = vumo::core::token::issue_authentication_token(authenticator, id).value().authentication;
  // The hub's clock is set to this moment, so the authentication token falls inside its validity
  // window whatever time it was issued at.
  const std::int64_t issued = vumo::core::token::Token::decode(token).value().issued().value();

  const std::vector<std::pair<const char*, Bytes>> events{
      {"authenticate", authenticate_event(id, token, registration)},
      {"subscribe", subscribe_event(id, {{&inbox, inbox.public_key}, {&member, inbox.public_key, 0, granted}}, kNow)},
      {"open", open_event(id, inbox, inbox.public_key, 9, 9, kNow)},
      {"close", close_event(id, inbox, kNow)},
      {"message", signed_message_event(id, sender, inbox.public_key, kNow)},
  };
  for (const auto& [name, event] : events) {
    SCOPED_TRACE(name);
    // A fresh hub for each event has nothing stored and no subscriber, so neither a replay nor a
    // forwarded message can add to the one expected answer.
    RelayHub hub([&] { return issued; });
    auto peer = std::make_shared<RecordingPeer>();
    const auto connection = hub.attach(peer);

    hub.handle_frame(connection, event);
    ASSERT_EQ(peer->frames.size(), 1U);
    EXPECT_EQ(parse(*peer->frames.back()).type, static_cast<std::uint8_t>(schema::ProtocolEventType::ACKNOWLEDGEMENT));

    std::vector<Bytes> damaged;
    // Lengths 0 to size - 1: the empty frame is included, the whole event is not.
    for (std::size_t length = 0; length < event.size(); ++length) damaged.emplace_back(event.begin(), event.begin() + length);
    for (std::size_t at = 0; at < event.size(); ++at) {
      damaged.push_back(event);
      // Flipping all eight bits changes the byte whatever its value, 0x01 becoming 0xFE, so no
      // damaged form equals the original.
      damaged.back()[at] ^= 0xFF;
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      // Cleared before each form, so the count below covers this form's answer alone.
      peer->frames.clear();
      hub.handle_frame(connection, damaged[i]);
      // The index tells which damage failed. For a 200-byte event, form 30 is the event cut to 30
      // bytes and form 230 is the one with byte 30 altered.
      ASSERT_EQ(peer->frames.size(), 1U) << "damaged form " << i;
      const Received answer = parse(*peer->frames.front());
      // Either answer will do: some bytes, such as those of a token left to the recipient, are not
      // checked by the relay, so an altered event may still be accepted.
      EXPECT_TRUE(answer.type == static_cast<std::uint8_t>(schema::ProtocolEventType::ACKNOWLEDGEMENT) ||
                  answer.type == static_cast<std::uint8_t>(schema::ProtocolEventType::ERROR));
    }
  }
}

}  // namespace

namespace {

// Messages to a held recipient wait unforwarded and unstored until released; the release
// order is then the order every subscriber, live or replaying, sees.
TEST(RelayHub, HeldMessagesAreReleasedInTheGivenOrder) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  const auto carol = SigningKeyPair::generate();
  RelayHub hub([] { return kNow; });
  auto sender = std::make_shared<RecordingPeer>();
  auto receiver = std::make_shared<RecordingPeer>();
  const auto from = hub.attach(sender);
  const auto to = hub.attach(receiver);
  // One peer subscribes to both inboxes, so the same list shows that bob's messages are held back
  // while carol's come through.
  hub.handle_frame(to, subscribe_event(event_id(), {{&bob, bob.public_key}, {&carol, carol.public_key}}, kNow));
  // Nothing is stored yet, so the single frame is the subscribe's answer.
  ASSERT_EQ(receiver->frames.size(), 1U);
  receiver->frames.clear();

  hub.hold_messages(bob.public_key);
  std::vector<Bytes> sent;
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    // The sequence number differs in each message, and the whole frames are kept to be compared
    // byte for byte later.
    sent.push_back(signed_message_event(event_id(), alice, bob.public_key, kNow, sequence));
    hub.handle_frame(from, sent.back());
  }
  // Accepted: each is acknowledged at once, nothing is forwarded or stored yet.
  ASSERT_EQ(sender->frames.size(), 3U);
  for (const auto& frame : sender->frames) {
    EXPECT_EQ(parse(*frame).type, static_cast<std::uint8_t>(schema::ProtocolEventType::ACKNOWLEDGEMENT));
  }
  EXPECT_TRUE(receiver->frames.empty());
  EXPECT_EQ(hub.stored_message_count(), 0U);
  EXPECT_EQ(hub.held_message_count(bob.public_key), 3U);
  // Another recipient is not held.
  const Bytes to_carol = signed_message_event(event_id(), alice, carol.public_key, kNow);
  hub.handle_frame(from, to_carol);
  ASSERT_EQ(receiver->frames.size(), 1U);
  EXPECT_EQ(*receiver->frames.front(), to_carol);
  receiver->frames.clear();

  // With three messages held, a valid order names 0, 1 and 2 once each. These leave out 2, name 0
  // twice, name an index that does not exist, and name one index too many.
  const std::vector<std::vector<std::size_t>> wrong{{0, 1}, {0, 0, 1}, {0, 1, 3}, {2, 1, 0, 3}};
  for (const auto& order : wrong) {
    EXPECT_FALSE(hub.release_held_messages(bob.public_key, order));
  }
  // alice was never held, so even an empty order, which would match zero messages, is refused.
  EXPECT_FALSE(hub.release_held_messages(alice.public_key, std::vector<std::size_t>{}));
  // The refused releases must leave the held messages in place, ready for the valid one below.
  EXPECT_EQ(hub.held_message_count(bob.public_key), 3U);
  EXPECT_TRUE(receiver->frames.empty());

  // The order lists arrival indices: the third message goes out first, then the first, then the
  // second.
  ASSERT_TRUE(hub.release_held_messages(bob.public_key, std::vector<std::size_t>{2, 0, 1}));
  EXPECT_EQ(hub.held_message_count(bob.public_key), 0U);
  // The hold has ended: the next message goes straight through.
  const Bytes after = signed_message_event(event_id(), alice, bob.public_key, kNow, 4);
  hub.handle_frame(from, after);
  const std::vector<Bytes> expected{sent[2], sent[0], sent[1], after};
  ASSERT_EQ(receiver->frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(*receiver->frames[i], expected[i]) << i;
  // Three released messages, the one to carol and the one sent after the hold make five.
  EXPECT_EQ(hub.stored_message_count(), 5U);

  auto late = std::make_shared<RecordingPeer>();
  const auto replay = hub.attach(late);
  hub.handle_frame(replay, subscribe_event(event_id(), {{&bob, bob.public_key}}, kNow));
  // bob's four messages and the answer. The message to carol is stored too, but this subscriber
  // did not ask for her inbox.
  ASSERT_EQ(late->frames.size(), expected.size() + 1U);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(*late->frames[i], expected[i]) << i;
  EXPECT_EQ(parse(*late->frames.back()).type, static_cast<std::uint8_t>(schema::ProtocolEventType::ACKNOWLEDGEMENT)) << "answered after its replay";
}

}  // namespace

namespace {

// What the hub hands its keeper is enough to rebuild it: a hub restored from it replays the
// stored messages in their order and still refuses messages to a closed inbox. Each change
// reaches the keeper before the sender hears it was accepted.
TEST(RelayHub, WhatItKeepsRebuildsItAfterARestart) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  const auto carol = SigningKeyPair::generate();
  std::vector<RelayHub::KeptMessage> kept;
  std::set<Bytes> closed;
  auto sender = std::make_shared<RecordingPeer>();
  RelayHub hub([] { return kNow; });
  const auto from = hub.attach(sender);
  // How many frames the sender had received when the keeper last ran. If it equals the count from
  // before the event, the keeper was told before the acknowledgement went out.
  std::size_t answered_when_kept = 0;
  // Nothing to restore here; the call installs the two keepers on an empty hub.
  hub.restore({}, {},
              {[&](std::span<const std::uint8_t> recipient, std::int64_t timestamp, std::span<const std::uint8_t> frame) {
                 answered_when_kept = sender->frames.size();
                 // The spans are copied into owned bytes, so the record does not depend on the
                 // hub's memory.
                 kept.push_back({Bytes(recipient.begin(), recipient.end()), timestamp, Bytes(frame.begin(), frame.end())});
                 return true;
               },
               [&](std::span<const std::uint8_t> inbox, bool is_closed) {
                 answered_when_kept = sender->frames.size();
                 const Bytes key(inbox.begin(), inbox.end());
                 if (is_closed) {
                   // A set mirrors the closed state: closing adds the inbox and opening it again
                   // removes it.
                   closed.insert(key);
                 } else {
                   closed.erase(key);
                 }
                 return true;
               }});

  std::vector<Bytes> sent;
  hub.hold_messages(bob.public_key);
  for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
    sent.push_back(signed_message_event(event_id(), alice, bob.public_key, kNow, sequence));
    hub.handle_frame(from, sent.back());
  }
  EXPECT_TRUE(kept.empty()) << "a held message is not stored yet";
  // Releasing the messages is what stores them, so the keeper hears of them now, in release order
  // and not in order of arrival.
  ASSERT_TRUE(hub.release_held_messages(bob.public_key, std::vector<std::size_t>{1, 0}));
  // The release put the second message first, so the expected list is swapped to match.
  std::swap(sent[0], sent[1]);
  sent.push_back(signed_message_event(event_id(), alice, bob.public_key, kNow, 3));
  // Both held messages were acknowledged on arrival, so this is 2. The keeper must see 2 while
  // storing the next message, and the sender has 3 frames afterwards.
  const std::size_t before = sender->frames.size();
  hub.handle_frame(from, sent.back());
  EXPECT_EQ(answered_when_kept, before);
  EXPECT_EQ(sender->frames.size(), before + 1);

  hub.handle_frame(from, close_event(event_id(), carol, kNow));
  // The closing of an inbox follows the same rule: the keeper ran while the sender still had the
  // earlier count.
  EXPECT_EQ(answered_when_kept, before + 1);
  hub.handle_frame(from, close_event(event_id(), alice, kNow));
  // alice's inbox is closed and then opened again, so the keeper has to hear of both changes for
  // carol's to be the one left in the set.
  hub.handle_frame(from, open_event(event_id(), alice, alice.public_key, 9, 9, kNow));
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_EQ(closed, std::set<Bytes>{carol.public_key});

  RelayHub restarted([] { return kNow; });
  // The second hub gets the recorded state and empty keepers; it stands for the relay after its
  // process was started again.
  restarted.restore(kept, std::vector<Bytes>(closed.begin(), closed.end()), {});
  EXPECT_EQ(restarted.stored_message_count(), 3U);
  auto late = std::make_shared<RecordingPeer>();
  const auto replay = restarted.attach(late);
  restarted.handle_frame(replay, subscribe_event(event_id(), {{&bob, bob.public_key}}, kNow));
  // Three stored messages followed by the subscribe's answer.
  ASSERT_EQ(late->frames.size(), sent.size() + 1U);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*late->frames[i], sent[i]) << i;
  late->frames.clear();
  // The closed inbox came from the restored state alone, since this hub never saw the event that
  // closed it.
  restarted.handle_frame(replay, signed_message_event(event_id(), alice, carol.public_key, kNow));
  ASSERT_EQ(late->frames.size(), 1U);
  EXPECT_EQ(parse(*late->frames.front()).type, static_cast<std::uint8_t>(schema::ProtocolEventType::ERROR));
}

// A change the keeper cannot keep is answered with an internal error, under the event's own
// id, and takes no effect: the message is neither forwarded nor replayed later, and the inbox
// stays as it was.
TEST(RelayHub, AChangeItsKeeperCannotKeepIsRefusedAndTakesNoEffect) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  RelayHub hub([] { return kNow; });
  // Both keepers return this flag, so a test step can switch between keeping a change and failing
  // to.
  bool keeping = false;
  hub.restore({}, {},
              {[&](std::span<const std::uint8_t>, std::int64_t, std::span<const std::uint8_t>) { return keeping; },
               [&](std::span<const std::uint8_t>, bool) { return keeping; }});
  auto sender = std::make_shared<RecordingPeer>();
  auto receiver = std::make_shared<RecordingPeer>();
  const auto from = hub.attach(sender);
  const auto to = hub.attach(receiver);
  hub.handle_frame(to, subscribe_event(event_id(), {{&bob, bob.public_key}}, kNow));
  receiver->frames.clear();

  // The answer to one event, sent with keeping as given.
  const auto answer = [&](const Bytes& frame, bool keep) {
    keeping = keep;
    sender->frames.clear();
    hub.handle_frame(from, frame);
    EXPECT_EQ(sender->frames.size(), 1U);
    return sender->frames.empty() ? Received{} : parse(*sender->frames.back());
  };
  const auto error = static_cast<std::uint8_t>(schema::ProtocolEventType::ERROR);
  const auto acknowledged = static_cast<std::uint8_t>(schema::ProtocolEventType::ACKNOWLEDGEMENT);
  constexpr std::uint8_t kInternal = 2, kInboxClosed = 5;

  const Bytes unkept_id = event_id();
  // The event itself is valid, so the refusal comes from the keeper's false and nothing else.
  const Received unkept = answer(signed_message_event(unkept_id, alice, bob.public_key, kNow, 1), false);
  EXPECT_EQ(unkept.type, error);
  EXPECT_EQ(unkept.error_code, kInternal);
  EXPECT_EQ(unkept.id, unkept_id);
  // The receiver is subscribed to bob, so a message that had taken effect would show up here.
  EXPECT_TRUE(receiver->frames.empty());
  EXPECT_EQ(hub.stored_message_count(), 0U);

  // Closing is refused: a message still goes through.
  EXPECT_EQ(answer(close_event(event_id(), bob, kNow), false).error_code, kInternal);
  const Bytes kept = signed_message_event(event_id(), alice, bob.public_key, kNow, 2);
  // The acknowledgement proves the inbox is still open: had the refused close taken effect, the
  // answer would be kInboxClosed.
  EXPECT_EQ(answer(kept, true).type, acknowledged);
  ASSERT_EQ(receiver->frames.size(), 1U);
  EXPECT_EQ(*receiver->frames.front(), kept);

  // Closed for good; opening again is refused: messages are still refused as to a closed inbox.
  EXPECT_EQ(answer(close_event(event_id(), bob, kNow), true).type, acknowledged);
  EXPECT_EQ(answer(open_event(event_id(), bob, bob.public_key, 9, 9, kNow), false).error_code, kInternal);
  // The keeper would accept this message, so the error must come from the closed state, and the
  // code tells the two apart.
  EXPECT_EQ(answer(signed_message_event(event_id(), alice, bob.public_key, kNow, 3), true).error_code, kInboxClosed);

  // Only what was kept is replayed, ahead of the subscribe's answer.
  auto late = std::make_shared<RecordingPeer>();
  const auto replay = hub.attach(late);
  hub.handle_frame(replay, subscribe_event(event_id(), {{&bob, bob.public_key}}, kNow));
  // One stored message and the answer. The two refused messages left nothing behind, and a closed
  // inbox still replays what it held.
  ASSERT_EQ(late->frames.size(), 2U);
  EXPECT_EQ(*late->frames[0], kept);
  EXPECT_EQ(parse(*late->frames[1]).type, acknowledged);
}

// A paced replay sends the stored messages only as they are released, and the subscribe's
// answer and a live message to the replaying connection wait behind them: the order is that
// of an unpaced replay.
TEST(RelayHub, PacedReplaysGoOutAsReleasedWithLiveFramesBehindThem) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  RelayHub hub([] { return kNow; });
  auto sender = std::make_shared<RecordingPeer>();
  auto receiver = std::make_shared<RecordingPeer>();
  const auto from = hub.attach(sender);
  std::vector<Bytes> sent;
  // Stored before anyone subscribes, so they reach the receiver by replay alone.
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    sent.push_back(signed_message_event(event_id(), alice, bob.public_key, kNow, sequence));
    hub.handle_frame(from, sent.back());
  }
  // Has to be set before the subscribe, since that is when the replay is either sent or put in the
  // waiting line.
  hub.pace_replays(bob.public_key);
  const auto to = hub.attach(receiver);
  hub.handle_frame(to, subscribe_event(event_id(), {{&bob, bob.public_key}}, kNow));
  EXPECT_TRUE(receiver->frames.empty()) << "the answer waits behind the replay";
  // Counts the waiting replayed messages; the subscribe's answer waits too but is not among them.
  EXPECT_EQ(hub.paced_replay_count(), 3U);
  sent.push_back(signed_message_event(event_id(), alice, bob.public_key, kNow, 4));
  // The sender's own connection is not paced; the frame waits on the receiver's side, behind the
  // replay and the answer.
  hub.handle_frame(from, sent.back());
  EXPECT_TRUE(receiver->frames.empty()) << "the live message waits behind the replay";

  // The answer and the live message stay behind, because two replayed frames are still ahead of
  // them.
  EXPECT_EQ(hub.release_replayed(1), 1U);
  ASSERT_EQ(receiver->frames.size(), 1U);
  EXPECT_EQ(*receiver->frames[0], sent[0]);
  // Asking for more than is left releases what there is: two of the three remained. With the last
  // one gone, the answer and the live message follow uncounted, so the receiver has 1 + 2 + 2 = 5
  // frames.
  EXPECT_EQ(hub.release_replayed(5), 2U);
  ASSERT_EQ(receiver->frames.size(), 5U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(*receiver->frames[i], sent[i]) << i;
  EXPECT_EQ(parse(*receiver->frames[3]).type, static_cast<std::uint8_t>(schema::ProtocolEventType::ACKNOWLEDGEMENT));
  // The live message comes last, after the answer, just as it would without pacing.
  EXPECT_EQ(*receiver->frames[4], sent[3]);
  EXPECT_EQ(hub.paced_replay_count(), 0U);
  // With nothing waiting, a release sends nothing and returns 0.
  EXPECT_EQ(hub.release_replayed(1), 0U);
}

}  // namespace
