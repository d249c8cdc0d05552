/*
 * Starts relays inside the test process and talks to them through websocket clients, checking the
 * answers frame by frame. The fixture gives each of its tests a fresh server and a clock set by
 * hand. Its helpers send one event and read what comes next on that connection, so a frame that
 * should not have been sent turns up as a wrong answer to the following event. The start and TLS
 * tests need other options or a start that fails, so they build their servers themselves.
 */
#include "relay_server.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay_test_client.hpp"
#include "test_tls.hpp"
#include "time/ntp.hpp"

namespace {

using namespace relay_test;
using vumo::devnet::RelayOptions;
using vumo::devnet::RelayServer;

// Answers carry their type as a raw byte, so the enum values are cast once here for the
// comparisons below.
constexpr auto kAcknowledgement = static_cast<std::uint8_t>(schema::ProtocolEventType::ACKNOWLEDGEMENT);
constexpr auto kError = static_cast<std::uint8_t>(schema::ProtocolEventType::ERROR);
constexpr auto kMessage = static_cast<std::uint8_t>(schema::ProtocolEventType::MESSAGE);

std::int64_t host_now() { return vumo::core::time::ntp::unix_seconds(vumo::core::time::ntp::system_now()); }

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay's clock starts at the host's time and then stands still until a test assigns
    // `clock_`, so time limits can be checked to the second without sleeping.
    clock_ = host_now();
    RelayOptions options;
    // The lambda reads through `this` on each call, so a later write to `clock_` takes effect on
    // the running server.
    options.now = [this] { return clock_.load(); };
    server_ = std::make_unique<RelayServer>(std::move(options));
    server_->start();
  }

  PlainClient connect() { return PlainClient(server_->port()); }

  // Sends `frame` with `id` and expects the acknowledgement of exactly that event.
  static void expect_acknowledged(PlainClient& client, ByteView id, const Bytes& frame) {
    client.send(frame);
    const auto answer = client.read();
    ASSERT_TRUE(answer.has_value()) << client.ended_with().message();
    EXPECT_EQ(answer->type, kAcknowledgement);
    EXPECT_EQ(answer->id, Bytes(id.begin(), id.end()));
  }

  // Sends the subscribe `frame` with `id` and answers what the relay replays for it: the
  // frames that come before its acknowledgement.
  static std::vector<Bytes> subscribe_replaying(PlainClient& client, ByteView id, const Bytes& frame) {
    client.send(frame);
    std::vector<Bytes> replayed;
    // Ends at the first acknowledgement or when a read yields nothing. A frame of another type,
    // such as an error, is recorded as a failure but still collected, and reading goes on.
    for (;;) {
      const auto answer = client.read();
      if (!answer) {
        ADD_FAILURE() << "no acknowledgement: " << client.ended_with().message();
        return replayed;
      }
      if (answer->type == kAcknowledgement) {
        EXPECT_EQ(answer->id, Bytes(id.begin(), id.end()));
        return replayed;
      }
      EXPECT_EQ(answer->type, kMessage);
      replayed.push_back(answer->frame);
    }
  }

  // ASSERT macros need a function returning void, so a missing answer is handled by hand: the
  // failure is recorded and an empty `Received` lets the caller's comparisons run without
  // dereferencing nothing.
  static Received expect_error(PlainClient& client, const Bytes& frame) {
    client.send(frame);
    const auto answer = client.read();
    EXPECT_TRUE(answer.has_value()) << client.ended_with().message();
    if (!answer) return {};
    EXPECT_EQ(answer->type, kError);
    return *answer;
  }

  // Atomic because tests change it while the server is running. Declared before `server_` so that
  // it is destroyed after it: the server's `now` callback reads this member.
  std::atomic<std::int64_t> clock_;
  std::unique_ptr<RelayServer> server_;
};

TEST_F(RelayServerTest, AuthenticateAcceptsOnlyAFreshTokenOverTheEventsOwnId) {
  const auto identity = SigningKeyPair::generate();
  auto client = connect();

  const Bytes id = event_id();
  const Bytes registration{1, 6, 0, 0, 0, 0};  // a registration token is only decoded
  expect_acknowledged(client, id, authenticate_event(id, authentication_token(identity, id), registration));

  Bytes tampered = authentication_token(identity, id);
  // Flipping a bit, rather than storing a fixed value, guarantees that the byte differs while the
  // token keeps its length.
  tampered.back() ^= 1;
  const Bytes other_id = event_id();
  struct Case {
    const char* name;
    Bytes token;
    Bytes identity_token;
    std::uint8_t code;
  };
  // Each case spoils one thing. The last one carries a valid token, so only its two identity bytes
  // can cause the refusal, whereas the longer registration above was accepted. The answer must
  // still name the refused event's id.
  const std::vector<Case> cases{
      {"issued over another id", authentication_token(identity, other_id), {}, 3},
      {"signature altered", tampered, {}, 3},
      {"no token", {}, {}, 3},
      {"identity token undecodable", authentication_token(identity, id), Bytes{2, 6}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Received answer = expect_error(client, authenticate_event(id, c.token, c.identity_token));
    EXPECT_EQ(answer.error_code, c.code);
    EXPECT_EQ(answer.id, id);
  }

  // A token lives 30 seconds on the relay's clock.
  const Bytes late_id = event_id();
  const Bytes token = authentication_token(identity, late_id);
  // `authentication_token` is given no clock, so the issue time is read back from the token
  // instead of being assumed equal to `clock_`.
  const std::int64_t issued = vumo::core::token::Token::decode(token).value().issued().value();
  // One second past the lifetime. The same token and id are used for all three checks, so only the
  // clock can explain the different answers.
  clock_ = issued + 31;
  EXPECT_EQ(expect_error(client, authenticate_event(late_id, token)).error_code, 8);
  clock_ = issued - 6;  // beyond the skew allowed for a client clock running ahead
  EXPECT_EQ(expect_error(client, authenticate_event(late_id, token)).error_code, 8);
  // The thirtieth second still counts as fresh. Success here also shows that the two refusals did
  // not use up the token or the event id.
  clock_ = issued + 30;
  expect_acknowledged(client, late_id, authenticate_event(late_id, token));
}

TEST_F(RelayServerTest, UndecodableEventsAndOtherVersionsAreAnsweredWithErrors) {
  auto client = connect();
  // Bytes that do not decode yield no event id, so the error's id is empty. The connection stays
  // usable, as the next events on it are answered.
  const Received garbage = expect_error(client, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(garbage.error_code, 1);
  EXPECT_TRUE(garbage.id.empty());

  const Bytes id = event_id();
  // The final argument is the protocol version. This event decodes, so unlike the garbage above
  // its error can name the id.
  const Received version = expect_error(client, event(schema::ProtocolEventType::AUTHENTICATE, id, {}, 2));
  EXPECT_EQ(version.error_code, 0);
  EXPECT_EQ(version.id, id);

  // An acknowledgement is something the relay sends; one coming from a client is answered with an
  // error rather than ignored.
  const Bytes acknowledgement_id = event_id();
  EXPECT_EQ(expect_error(client, event(schema::ProtocolEventType::ACKNOWLEDGEMENT, acknowledgement_id, {})).error_code, 7);
}

TEST_F(RelayServerTest, MessageIsAcknowledgedAndForwardedUnchangedToEverySubscriber) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  auto sender = connect();
  auto receiver = connect();
  auto bystander = connect();

  const Bytes subscribe_id = event_id();
  // The subscription must be acknowledged before the message is sent. Otherwise the message could
  // reach the receiver as a replay ahead of the acknowledgement, and this test is about live
  // forwarding.
  expect_acknowledged(receiver, subscribe_id, subscribe_event(subscribe_id, {{&bob, bob.public_key}}, clock_));

  const Bytes message_id = event_id();
  const Bytes message = signed_message_event(message_id, alice, bob.public_key, clock_);
  expect_acknowledged(sender, message_id, message);
  const auto delivered = receiver.read();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->type, kMessage);
  // Comparing whole frames, not decoded fields, shows that the relay passes on the sender's bytes
  // without encoding them again.
  EXPECT_EQ(delivered->frame, message);
  EXPECT_EQ(server_->stored_message_count(), 1U);

  // Neither the sender nor an unsubscribed connection got the message: their next frame is
  // the answer to their next event.
  for (auto* other : {&sender, &bystander}) {
    const Bytes id = event_id();
    expect_acknowledged(*other, id, authenticate_event(id, authentication_token(alice, id)));
  }

  // A signature by another key, or over other bytes, is refused and nothing is stored.
  const Bytes bad_id = event_id();
  // The payload is built for alice but signed with bob's key. The count below stays at 1, the
  // message stored earlier.
  const Bytes bytes = payload(alice, bob.public_key, clock_, 2);
  const Received refused = expect_error(sender, message_event(bad_id, bytes, signature_bytes(bob, bytes)));
  EXPECT_EQ(refused.error_code, 3);
  EXPECT_EQ(refused.id, bad_id);
  EXPECT_EQ(server_->stored_message_count(), 1U);
}

TEST_F(RelayServerTest, SubscribeReplaysStoredMessagesFromTheOffsetThenForwardsLiveOnes) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  const auto carol = SigningKeyPair::generate();
  auto sender = connect();
  std::vector<Bytes> sent;
  // Each message is acknowledged before the next is sent, which fixes the order in which the relay
  // stores them.
  for (const std::int64_t timestamp : {100, 200, 300}) {
    const Bytes id = event_id();
    sent.push_back(signed_message_event(id, alice, bob.public_key, timestamp));
    expect_acknowledged(sender, id, sent.back());
  }
  const Bytes elsewhere_id = event_id();
  // Timestamp 250 lies past the offset 200 used below, so only the inbox can keep this message out
  // of bob's replay.
  expect_acknowledged(sender, elsewhere_id, signed_message_event(elsewhere_id, alice, carol.public_key, 250));

  auto receiver = connect();
  const Bytes subscribe_id = event_id();
  // The offset is inclusive: with 200, the messages stamped 200 and 300 are replayed and the one
  // stamped 100 is not.
  EXPECT_EQ(subscribe_replaying(receiver, subscribe_id, subscribe_event(subscribe_id, {{&bob, bob.public_key, 200}}, clock_)),
            (std::vector<Bytes>{sent[1], sent[2]}))
      << "the replay comes before the acknowledgement";
  const Bytes live_id = event_id();
  // Timestamp 50 is below the subscriber's offset of 200, yet the message must arrive: the offset
  // limits the replay, not live forwarding.
  const Bytes live = signed_message_event(live_id, alice, bob.public_key, 50);
  expect_acknowledged(sender, live_id, live);
  const auto forwarded = receiver.read();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->frame, live);

  // A negative offset (a last-seen time under 5 s) replays everything.
  auto again = connect();
  const Bytes all_id = event_id();
  // `live` is expected last although its timestamp, 50, is the lowest: replay follows the order of
  // arrival, not the timestamps.
  EXPECT_EQ(subscribe_replaying(again, all_id, subscribe_event(all_id, {{&bob, bob.public_key, -2}}, clock_)),
            (std::vector<Bytes>{sent[0], sent[1], sent[2], live}));
}

TEST_F(RelayServerTest, SubscribeNeedsTheInboxKeyOrItsSubscriptionToken) {
  const auto inbox = SigningKeyPair::generate();
  const auto member = SigningKeyPair::generate();
  const auto stranger = SigningKeyPair::generate();
  auto client = connect();

  // The inbox key issues this token to the member's public key, which lets the member subscribe to
  // an inbox it does not own.
  const Bytes granted = vumo::core::token::issue_subscription_token(inbox, member.public_key, clock_).value();
  const Bytes id = event_id();
  // One event may carry several entries, even for the same inbox: here the owner signs the first,
  // and the member signs the second and presents the token.
  expect_acknowledged(client, id,
                      subscribe_event(id, {{&inbox, inbox.public_key}, {&member, inbox.public_key, 0, granted}}, clock_));

  const Bytes to_stranger = vumo::core::token::issue_subscription_token(inbox, stranger.public_key, clock_).value();
  const Bytes by_stranger = vumo::core::token::issue_subscription_token(stranger, member.public_key, clock_).value();
  struct Case {
    const char* name;
    std::vector<SubscriptionEntry> entries;
  };
  // Entries point to the key pairs above, which must therefore outlive this table. In the last
  // case one entry is valid, but a single error still answers the whole event.
  const std::vector<Case> cases{
      {"signed by another key without token", {{&stranger, inbox.public_key}}},
      {"token granted to another key", {{&member, inbox.public_key, 0, to_stranger}}},
      {"token issued by another key", {{&member, inbox.public_key, 0, by_stranger}}},
      {"one bad entry among good ones", {{&inbox, inbox.public_key}, {&stranger, inbox.public_key}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes refused_id = event_id();
    const Received answer = expect_error(client, subscribe_event(refused_id, c.entries, clock_));
    EXPECT_EQ(answer.error_code, 3);
    EXPECT_EQ(answer.id, refused_id);
  }
}

TEST_F(RelayServerTest, OpenChecksTheProofOfWorkAndTheInboxSignature) {
  const auto inbox = SigningKeyPair::generate();
  const auto stranger = SigningKeyPair::generate();
  auto client = connect();

  const Bytes id = event_id();
  // The two numbers before the clock agree here, 77 and 77. Below, 77 against 78 breaks only the
  // proof of work, while 5 and 5 agree so that the stranger's signature is the only fault.
  expect_acknowledged(client, id, open_event(id, inbox, inbox.public_key, 77, 77, clock_));

  const Bytes bad_work_id = event_id();
  const Received bad_work = expect_error(client, open_event(bad_work_id, inbox, inbox.public_key, 77, 78, clock_));
  EXPECT_EQ(bad_work.error_code, 7);
  EXPECT_EQ(bad_work.id, bad_work_id);

  const Bytes bad_signature_id = event_id();
  const Received bad_signature =
      expect_error(client, open_event(bad_signature_id, stranger, inbox.public_key, 5, 5, clock_));
  EXPECT_EQ(bad_signature.error_code, 3);
  EXPECT_EQ(bad_signature.id, bad_signature_id);
}

TEST_F(RelayServerTest, MessagesToAClosedInboxAreRefusedUntilItIsOpenedAgain) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  auto client = connect();

  const Bytes stranger_close_id = event_id();
  const Bytes forged = close_event(stranger_close_id, alice, clock_);  // alice's own inbox, not bob's
  // This closes alice's inbox, and it stays closed for the rest of the test. Her message to bob is
  // still accepted at the end, so closing an inbox stops messages to it, not from its owner.
  expect_acknowledged(client, stranger_close_id, forged);

  const Bytes close_id = event_id();
  expect_acknowledged(client, close_id, close_event(close_id, bob, clock_));
  const Received closed = expect_error(client, signed_message_event(event_id(), alice, bob.public_key, clock_));
  EXPECT_EQ(closed.error_code, 5);
  // Unlike the other refusals here, this error's id is the sender's public key, not the event id,
  // and the reference names the closed inbox. A client cannot match it to a message by event id.
  EXPECT_EQ(closed.id, alice.public_key);
  EXPECT_EQ(closed.error_reference, bob.public_key);
  EXPECT_EQ(server_->stored_message_count(), 0U);

  const Bytes open_id = event_id();
  // Opening needs a matching proof and the inbox's own signature, so bob signs it. The next
  // message, to the same inbox, is then accepted.
  expect_acknowledged(client, open_id, open_event(open_id, bob, bob.public_key, 1, 1, clock_));
  const Bytes message_id = event_id();
  expect_acknowledged(client, message_id, signed_message_event(message_id, alice, bob.public_key, clock_));
}

// flatc's own reading of `bytes` as a `root` table of the relay schema.
nlohmann::json flatc_json(const Bytes& bytes, const std::string& root) {
  // The process id keeps test processes running at once apart, and the counter keeps calls within
  // one process apart.
  static std::atomic<int> counter = 0;
  const auto directory = std::filesystem::temp_directory_path() /
                         ("relay-answer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(directory);
  const auto input = directory / "answer.bin";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // flatc opens it.
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // `--raw-binary` accepts a buffer without a file identifier, and `--strict-json` quotes the
  // field names, which the JSON parser requires. Binary inputs follow the `--`, and the output
  // takes the input's base name, hence `answer.json`.
  const std::string command = std::string(VUMO_FLATC) + " --json --raw-binary --strict-json --root-type vumo.relay." +
                              root + " -o " + directory.string() + " " + VUMO_RELAY_SCHEMA_FILE + " -- " +
                              input.string() + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream output(directory / "answer.json");
  auto parsed = nlohmann::json::parse(output);
  std::filesystem::remove_all(directory);
  return parsed;
}

TEST_F(RelayServerTest, AnswersReadBackWithFlatc) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  auto client = connect();
  const Bytes close_id = event_id();
  client.send(close_event(close_id, bob, clock_));
  const auto acknowledgement = client.read();
  ASSERT_TRUE(acknowledgement.has_value());
  const auto acknowledgement_json = flatc_json(acknowledgement->frame, "ProtocolEvent");
  EXPECT_EQ(acknowledgement_json.value("type_", 0), 0);  // a zero scalar is not written
  EXPECT_EQ(acknowledgement_json.at("version"), 1);
  EXPECT_EQ(acknowledgement_json.at("id").get<Bytes>(), close_id);

  const Received closed = expect_error(client, signed_message_event(event_id(), alice, bob.public_key, clock_));
  const auto event_json = flatc_json(closed.frame, "ProtocolEvent");
  EXPECT_EQ(event_json.at("type_"), 1);
  EXPECT_EQ(event_json.at("id").get<Bytes>(), alice.public_key);
  // The error is a FlatBuffer of its own carried as bytes in the event's `content`, so it takes a
  // second pass with a different root type.
  const auto error_json = flatc_json(event_json.at("content").get<Bytes>(), "ProtocolError");
  EXPECT_EQ(error_json.at("code"), 5);
  EXPECT_EQ(error_json.at("reference").get<Bytes>(), bob.public_key);
  EXPECT_FALSE(error_json.at("error").get<Bytes>().empty());
}

TEST_F(RelayServerTest, CloseConnectionsSendsTheCloseCode) {
  auto client = connect();
  // Codes from 4000 to 4999 are left to applications by the WebSocket protocol, so 4001 cannot be
  // mistaken for a standard close code.
  server_->close_connections(4001);
  EXPECT_FALSE(client.read().has_value());
  EXPECT_EQ(client.ended_with(), websocket::error::closed);
  EXPECT_EQ(client.close_reason().code, 4001);
}

TEST_F(RelayServerTest, DropConnectionsEndsTheStreamWithoutACloseFrame) {
  auto client = connect();
  server_->drop_connections();
  EXPECT_FALSE(client.read().has_value());
  EXPECT_NE(client.ended_with(), websocket::error::closed);
  // A read that merely ran out of time would also differ from `closed`, so it is ruled out
  // separately: the stream must really have ended.
  EXPECT_NE(client.ended_with(), net::error::timed_out);
  EXPECT_EQ(client.close_reason().code, websocket::close_code::none);
}

TEST_F(RelayServerTest, WithheldAcknowledgementsAreNeverSentButTheEventTakesEffect) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  auto sender = connect();
  auto receiver = connect();
  const Bytes subscribe_id = event_id();
  expect_acknowledged(receiver, subscribe_id, subscribe_event(subscribe_id, {{&bob, bob.public_key}}, clock_));

  server_->set_withhold_acknowledgements(true);
  const Bytes withheld_id = event_id();
  const Bytes message = signed_message_event(withheld_id, alice, bob.public_key, clock_);
  // Sent directly because `expect_acknowledged` would wait for an answer that is being withheld.
  // Delivery to the receiver shows that the relay has processed the event.
  sender.send(message);
  const auto delivered = receiver.read();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->frame, message);
  // Errors still go out while acknowledgements are withheld.
  EXPECT_EQ(expect_error(sender, authenticate_event(event_id(), {})).error_code, 3);

  // Withheld acknowledgements are dropped, not queued: after switching back, the first one to
  // arrive must belong to the new event.
  server_->set_withhold_acknowledgements(false);
  const Bytes next_id = event_id();
  expect_acknowledged(sender, next_id, authenticate_event(next_id, authentication_token(alice, next_id)));
}

TEST_F(RelayServerTest, RestartDropsConnectionsAndKeepsStoredMessagesOnTheSamePort) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  const std::uint16_t port = server_->port();
  auto client = connect();
  const Bytes message_id = event_id();
  const Bytes message = signed_message_event(message_id, alice, bob.public_key, 1000);
  expect_acknowledged(client, message_id, message);

  server_->restart();
  EXPECT_FALSE(client.read().has_value());
  EXPECT_NE(client.ended_with(), websocket::error::closed);
  EXPECT_EQ(server_->port(), port);

  // The old connection is gone, so the check needs a new one. The message's timestamp of 1000 lies
  // past the offset of 995, so it is replayed if it survived the restart.
  auto after = connect();
  const Bytes subscribe_id = event_id();
  EXPECT_EQ(subscribe_replaying(after, subscribe_id, subscribe_event(subscribe_id, {{&bob, bob.public_key, 995}}, clock_)),
            std::vector<Bytes>{message});
}

TEST_F(RelayServerTest, RestartForgettingMessagesLosesWhatWasStoredBeforeIt) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  auto client = connect();
  const Bytes lost_id = event_id();
  expect_acknowledged(client, lost_id, signed_message_event(lost_id, alice, bob.public_key, 1000));

  server_->restart_forgetting_messages();
  EXPECT_FALSE(client.read().has_value());
  EXPECT_EQ(server_->stored_message_count(), 0u);

  auto after = connect();
  const Bytes kept_id = event_id();
  // Both 1000 and 1001 lie past the offset of 995, so the offset cannot be what hides the lost
  // message.
  const Bytes kept = signed_message_event(kept_id, alice, bob.public_key, 1001);
  expect_acknowledged(after, kept_id, kept);
  const Bytes subscribe_id = event_id();
  // Only the one sent after the restart is replayed.
  EXPECT_EQ(subscribe_replaying(after, subscribe_id, subscribe_event(subscribe_id, {{&bob, bob.public_key, 995}}, clock_)),
            std::vector<Bytes>{kept});
}

// Senders on their own threads while a subscriber joins: each message reaches it exactly
// once, by replay or by fan-out.
TEST_F(RelayServerTest, SubscribingWhileMessagesArriveLosesAndRepeatsNothing) {
  constexpr int kSenders = 4;
  constexpr int kMessagesEach = 40;
  const auto bob = SigningKeyPair::generate();
  std::vector<std::unique_ptr<PlainClient>> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(std::make_unique<PlainClient>(server_->port()));
  std::atomic<int> unacknowledged = 0;
  auto receiver = connect();

  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    // `i` is captured by value because the loop changes it; the rest is shared by reference, so
    // the threads must be joined before these locals go away. Each thread uses its own client, and
    // only the atomic counter is written by several.
    threads.emplace_back([&, i] {
      const auto alice = SigningKeyPair::generate();
      for (int n = 0; n < kMessagesEach; ++n) {
        const Bytes id = event_id();
        // A new key pair per thread and a new id per message make every frame distinct, so a
        // repeated frame in `received` means a repeated delivery.
        senders[i]->send(signed_message_event(id, alice, bob.public_key, 1000 + n, n + 1));
        const auto answer = senders[i]->read();
        if (!answer || answer->type != kAcknowledgement || answer->id != id) ++unacknowledged;
      }
    });
  }
  const Bytes subscribe_id = event_id();
  std::set<Bytes> received;
  for (Bytes& replayed : subscribe_replaying(receiver, subscribe_id, subscribe_event(subscribe_id, {{&bob, bob.public_key}}, clock_))) {
    EXPECT_TRUE(received.insert(std::move(replayed)).second) << "replayed twice";
  }
  // Counting starts from what the replay brought: after 55 replayed messages, 105 live ones are
  // still due out of 160. A lost message shows as a read without a result, a repeated one as a
  // failed insert.
  for (int n = static_cast<int>(received.size()); n < kSenders * kMessagesEach; ++n) {
    const auto message = receiver.read();
    ASSERT_TRUE(message.has_value()) << "after " << n << " messages: " << receiver.ended_with().message();
    EXPECT_TRUE(received.insert(message->frame).second) << "delivered twice";
  }
  // The receiver can have its last message before that message's sender has read the
  // acknowledgement, so the counter is final only after the join.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unacknowledged, 0);
  EXPECT_EQ(server_->stored_message_count(), static_cast<std::size_t>(kSenders * kMessagesEach));
  // The four senders and the receiver are all still connected.
  EXPECT_EQ(server_->connection_count(), static_cast<std::size_t>(kSenders + 1));
}

TEST(RelayServerStartTest, OnlyLoopbackAddressesAreServed) {
  // A wildcard address, an address that is not loopback and text that is no address must all be
  // refused. The refusal comes from `start`, not from the constructor, which runs outside the
  // check.
  for (const char* address : {"0.0.0.0", "192.0.2.1", "not an address"}) {
    RelayOptions options;
    options.address = address;
    RelayServer server{options};
    EXPECT_THROW(server.start(), std::runtime_error) << address;
  }
}

TEST(RelayServerStartTest, BindingAPortInUseThrows) {
  RelayServer first{RelayOptions{}};
  first.start();
  RelayOptions options;
  // The port is read after `first` has started, and `first` stays alive so that the port remains
  // taken.
  options.port = first.port();
  RelayServer second{options};
  EXPECT_THROW(second.start(), std::runtime_error);
}

TEST(RelayServerTlsTest, ServesWssWithACertificateFromATestAuthority) {
  const auto directory = std::filesystem::temp_directory_path() / ("relay-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const auto certificate = test_tls::MakeLocalhostCertificate("127.0.0.1");
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the server starts.
  std::ofstream(directory / "relay.pem") << certificate.certificatePem;
  std::ofstream(directory / "relay.key") << certificate.privateKeyPem;

  RelayOptions options;
  options.tls_certificate_file = (directory / "relay.pem").string();
  options.tls_private_key_file = (directory / "relay.key").string();
  RelayServer server{options};
  server.start();

  ssl::context trusting(ssl::context::tls_client);
  // The server's certificate is itself added as the authority, so this client can verify it
  // without using the system's certificates.
  trusting.add_certificate_authority(net::buffer(certificate.certificatePem));
  TlsClient client(server.port(), trusting);
  const auto identity = SigningKeyPair::generate();
  const Bytes id = event_id();
  client.send(authenticate_event(id, authentication_token(identity, id)));
  const auto answer = client.read();
  ASSERT_TRUE(answer.has_value()) << client.ended_with().message();
  EXPECT_EQ(answer->type, kAcknowledgement);
  EXPECT_EQ(answer->id, id);

  // A client that does not trust the authority cannot connect.
  ssl::context untrusting(ssl::context::tls_client);
  EXPECT_THROW(TlsClient(server.port(), untrusting), boost::system::system_error);
  std::filesystem::remove_all(directory);
}

TEST(RelayServerTlsTest, MissingOrHalfGivenCertificateFilesFailToStart) {
  // The first pair names two files that do not exist; the others give only a certificate or only a
  // key, which must fail instead of falling back to serving without TLS.
  for (const auto& [certificate, key] : {std::pair{"/nonexistent/relay.pem", "/nonexistent/relay.key"},
                                         std::pair{"/nonexistent/relay.pem", ""}, std::pair{"", "/nonexistent/relay.key"}}) {
    RelayOptions options;
    options.tls_certificate_file = certificate;
    options.tls_private_key_file = key;
    RelayServer server{options};
    EXPECT_THROW(server.start(), std::runtime_error) << certificate << " " << key;
  }
}

}  // namespace

namespace {

TEST_F(RelayServerTest, HeldMessagesReachTheSubscriberInTheReleaseOrder) {
  const auto alice = SigningKeyPair::generate();
  const auto bob = SigningKeyPair::generate();
  auto sender = connect();
  auto receiver = connect();
  const Bytes subscribe_id = event_id();
  expect_acknowledged(receiver, subscribe_id, subscribe_event(subscribe_id, {{&bob, bob.public_key}}, clock_));

  // Holding applies to one inbox key. It starts after the subscription, so delivery can only be
  // delayed by the hold.
  server_->hold_messages(bob.public_key);
  std::vector<Bytes> sent;
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    const Bytes id = event_id();
    sent.push_back(signed_message_event(id, alice, bob.public_key, clock_, sequence));
    // A held message is acknowledged at once: the sender cannot tell that delivery is being
    // delayed.
    expect_acknowledged(sender, id, sent.back());
  }
  EXPECT_EQ(server_->held_message_count(bob.public_key), 3U);
  // The indices count held messages in order of arrival, from zero, so {0, 2, 1} delivers
  // sequences 1, 3, 2. An order other than that of arrival shows that the release order is really
  // used.
  ASSERT_TRUE(server_->release_held_messages(bob.public_key, std::vector<std::size_t>{0, 2, 1}));
  for (const std::size_t index : {0, 2, 1}) {
    const auto delivered = receiver.read();
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(delivered->frame, sent[index]);
  }
}

}  // namespace
