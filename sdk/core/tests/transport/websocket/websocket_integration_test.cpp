// The websocket client against the devnet relay over 127.0.0.1: the connect, authenticate,
// open and subscribe cycle, message exchange with acknowledgements, the relay's refusals,
// recovery from every kind of disconnect with the delay its cause calls for, and wss with a
// certificate authority made for the test. Time is a manual timer; nothing sleeps.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <unistd.h>

#include "held_lookups.hpp"
#include "relay_client_support.hpp"
#include "relay_frames.hpp"
#include "relay_server.hpp"
#include "test_tls.hpp"
#include "time/ntp.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::core::transport::websocket {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using devnet::RelayOptions;
using devnet::RelayServer;
using Duration = Timer::Duration;

// Log lines of every test, for the checks that are only visible there.
class LogLines {
 public:
  static LogLines& instance() {
    static LogLines lines;
    return lines;
  }
  bool contains(std::string_view text) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  bool wait_for(std::string_view text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vumo::test::scaled(15s), [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  LogLines() {
    log::reset_for_tests();
    const bool echo = std::getenv("VUMO_TEST_LOG") != nullptr;
    log::install_sink([this, echo](log::Level, std::string_view, std::string_view message) {
      if (echo) std::fprintf(stderr, "log: %.*s\n", int(message.size()), message.data());
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
      }
      changed_.notify_all();
    }, log::Level::Debug);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string url_of(const RelayServer& relay, const char* scheme = "ws") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(relay.port()) + "/";
}

// Long enough for a connection not to count as ended at once; it leaves 10 s of the read
// deadline's sleep, outside the range of every reconnect delay a test waits for.
constexpr Duration kLasting = 20s;

bool is_delay(Duration duration, int low, int high) { return duration >= std::chrono::seconds(low) && duration <= std::chrono::seconds(high); }

// Sleeps other than the ping (10 s), the read deadline (30 s) and the answer deadline (7 s).
std::vector<Duration> delays_since(const ManualTimer& timer, std::size_t from) {
  auto all = timer.requested();
  std::vector<Duration> out;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i] != Duration(10s) && all[i] != Duration(30s) && all[i] != Duration(7s) && all[i] != Duration::zero()) {
      out.push_back(all[i]);
    }
  }
  return out;
}

std::set<std::uint64_t> sequences_from(RelayClient& client, const Bytes& sender) {
  return client.recorder.read([&] {
    std::set<std::uint64_t> out;
    for (const auto& message : client.recorder.messages) {
      if (message.sender == sender) out.insert(message.sequence);
    }
    return out;
  });
}

// For a state that no handler call announces: polls it, for at most 15 s of real time.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A started relay serving wss with the certificate `authority`.
std::unique_ptr<RelayServer> start_tls_relay(const test_tls::Certificate& authority) {
  const auto directory = std::filesystem::temp_directory_path() / ("relay-client-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "relay.pem") << authority.certificatePem;
  std::ofstream(directory / "relay.key") << authority.privateKeyPem;
  RelayOptions options;
  options.tls_certificate_file = (directory / "relay.pem").string();
  options.tls_private_key_file = (directory / "relay.key").string();
  auto relay = std::make_unique<RelayServer>(options);
  relay->start();
  std::filesystem::remove_all(directory);
  return relay;
}

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::instance();
    relay.start();
  }
  RelayServer relay{RelayOptions{}};
};

TEST_F(RelayClientTest, TwoClientsExchangeMessagesWithAcknowledgements) {
  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), timer), bob(url_of(relay), timer);
  ASSERT_TRUE(alice.join());
  ASSERT_TRUE(bob.join());
  EXPECT_EQ(alice.socket->status(), ConnectionStatus::Connected);

  const Bytes reference = {0xAA, 0x01};
  ASSERT_TRUE(alice.send_to(bob, 1, reference).has_value());
  ASSERT_TRUE(bob.send_to(alice, 1).has_value());
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.receipts.size() == 1; }));
  const auto receipt = alice.recorder.read([&] { return alice.recorder.receipts[0]; });
  EXPECT_EQ(receipt, (EventReceipt{alice.inbox.public_key, bob.inbox.public_key, reference, 1, 2}));

  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.messages.size() == 1; }));
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.messages.size() == 1; }));
  const auto message = bob.recorder.read([&] { return bob.recorder.messages[0]; });
  EXPECT_EQ(message.sender, alice.inbox.public_key);
  EXPECT_EQ(message.recipient, bob.inbox.public_key);
  EXPECT_EQ(message.sequence, 1u);
  EXPECT_EQ(message.type, 2);
  const auto* body = flatbuffers::GetRoot<relay::MessageBody>(message.content.data());
  EXPECT_EQ(Bytes(body->message()->begin(), body->message()->end()), (Bytes{1, 0x42}));

  // The subscription follows the latest message seen on it, once the handler has returned.
  ASSERT_TRUE(eventually([&] { return bob.socket->subscriptions().at(0).offset == message.timestamp; }));
  const auto subscriptions = bob.socket->subscriptions();
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_GT(subscriptions[0].last_active, 0);
  EXPECT_GT(bob.socket->last_event(), 0);

  // A burst arrives complete and in order.
  for (std::uint64_t sequence = 2; sequence <= 40; ++sequence) ASSERT_TRUE(alice.send_to(bob, sequence).has_value());
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.messages.size() == 40; }));
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.receipts.size() == 40; }));
  bob.recorder.read([&] {
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(bob.recorder.messages[i].sequence, i + 1);
    return 0;
  });
}

TEST_F(RelayClientTest, TheReplayPointPassesAMessageOnlyOnceItsHandlerHasTakenIt) {
  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), timer), bob(url_of(relay), timer);
  // What the subscription's offset was while the handler held the message.
  std::optional<std::int64_t> offset_inside;
  bob.recorder.on_message = [&](const InboundMessage&) { offset_inside = bob.socket->subscriptions().at(0).offset; };
  ASSERT_TRUE(alice.join());
  ASSERT_TRUE(bob.join());
  const std::int64_t offset_before = bob.socket->subscriptions().at(0).offset;

  ASSERT_TRUE(alice.send_to(bob, 1).has_value());
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.messages.size() == 1; }));
  const auto message = bob.recorder.read([&] { return bob.recorder.messages[0]; });
  ASSERT_GT(message.timestamp, offset_before);
  // A restart that resubscribed from an offset raised on arrival would skip a message the
  // application has not stored yet.
  ASSERT_TRUE(eventually([&] { return bob.socket->subscriptions().at(0).offset == message.timestamp; }));
  ASSERT_TRUE(offset_inside.has_value());
  EXPECT_EQ(*offset_inside, offset_before);
}

// What the relay sends for an inbox before it answers the subscribe is that subscribe's
// replay; what comes after is live, whatever time its sender wrote into it.
TEST_F(RelayClientTest, WhatArrivesBeforeTheSubscribeIsAnsweredIsItsReplayWhateverTheSendersClock) {
  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), timer), bob(url_of(relay), timer);
  ASSERT_TRUE(alice.join());
  bob.socket->connect();
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.connects == 1; }));
  ASSERT_TRUE(bob.run(bob.socket->open(bob.inbox)).has_value());
  for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) ASSERT_TRUE(alice.send_to(bob, sequence).has_value());
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.receipts.size() == 2; }));

  ASSERT_TRUE(bob.run(bob.socket->subscribe({bob.own_inbox()})).has_value());
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.messages.size() == 2; }));
  {
    // An hour behind: older than anything of the replay, and still live.
    time::ntp::testing::freeze(time::ntp::network_now() - 1h);
    const bool sent = alice.send_to(bob, 3).has_value();
    time::ntp::testing::freeze(std::nullopt);
    ASSERT_TRUE(sent);
  }
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.messages.size() == 3; }));
  bob.recorder.read([&] {
    const auto& messages = bob.recorder.messages;
    EXPECT_TRUE(messages[0].replayed);
    EXPECT_TRUE(messages[1].replayed);
    EXPECT_FALSE(messages[2].replayed);
    EXPECT_LT(messages[2].timestamp, messages[0].timestamp);
    return 0;
  });
}

TEST_F(RelayClientTest, RelayRefusalsReachTheCallerAsFailures) {
  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), timer), bob(url_of(relay), timer);
  ASSERT_TRUE(alice.join());
  ASSERT_TRUE(bob.join());

  // A message whose payload names another sender than the key that signed it.
  const auto payload = encode_payload(bob.inbox, alice.inbox.public_key, 3, Bytes{1});
  ASSERT_TRUE(alice.run(alice.socket->send({}, alice.inbox, alice.inbox.public_key, *payload, 3, Bytes{7}, 2)).has_value());
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.errors.size() == 1; }));
  alice.recorder.read([&] {
    const auto& refused = alice.recorder.errors[0];
    EXPECT_EQ(refused.error, SdkErrorKind::WebsocketProtocolAuthorizationInvalid);
    EXPECT_TRUE(refused.receipt.has_value());
    if (refused.receipt) {
      EXPECT_EQ(refused.receipt->reference, Bytes{7});
    }
    EXPECT_TRUE(alice.recorder.receipts.empty());
    return 0;
  });

  // A subscription signed by a key that is not the inbox's.
  RelayClient carol(url_of(relay), timer);
  carol.socket->connect();
  ASSERT_TRUE(carol.recorder.wait([&] { return carol.recorder.connects == 1; }));
  const Subscription foreign{std::nullopt, bob.inbox.public_key, carol.inbox, 0, 0};
  EXPECT_EQ(carol.run(carol.socket->subscribe({foreign})).error(), SdkErrorKind::WebsocketProtocolAuthorizationInvalid);

  // A message to a closed inbox names the closed subscription.
  ASSERT_TRUE(bob.run(bob.socket->close(bob.inbox)).has_value());
  ASSERT_TRUE(alice.send_to(bob, 1).has_value());
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.errors.size() == 2; }));
  alice.recorder.read([&] {
    const auto& closed = alice.recorder.errors[1];
    EXPECT_EQ(closed.error.kind(), SdkErrorKind::WebsocketProtocolInboxClosed);
    EXPECT_FALSE(closed.receipt.has_value());
    EXPECT_EQ(Bytes(closed.error.inbox_closed_second().begin(), closed.error.inbox_closed_second().end()),
              bob.inbox.public_key);
    return 0;
  });
  ASSERT_TRUE(bob.run(bob.socket->open(bob.inbox)).has_value());
  EXPECT_EQ(alice.recorder.read([&] { return alice.recorder.disconnects.size(); }), 0u);
}

TEST_F(RelayClientTest, AnEventThatCannotBeAcceptedIsDroppedAndTheConnectionStays) {
  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), timer), bob(url_of(relay), timer);
  ASSERT_TRUE(alice.join());
  ASSERT_TRUE(bob.join());
  LogLines::instance().clear();

  // The relay checks only the signature; the client refuses sequence 0 and 2^63.
  for (std::uint64_t sequence : {std::uint64_t{0}, std::uint64_t{1} << 63, std::uint64_t{5}}) {
    ASSERT_TRUE(bob.send_to(alice, sequence).has_value());
  }
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.messages.size() == 1; }));
  EXPECT_EQ(alice.recorder.read([&] { return alice.recorder.messages[0].sequence; }), 5u);
  EXPECT_TRUE(LogLines::instance().contains("socket binary event error " +
                                            SdkError(SdkErrorKind::WebsocketProtocolRequestInvalid).text()));
  EXPECT_EQ(alice.recorder.read([&] { return alice.recorder.disconnects.size(); }), 0u);
  EXPECT_EQ(alice.recorder.read([&] { return alice.recorder.connects; }), 1);
}

struct Fault {
  const char* name;
  std::function<void(RelayServer&)> inject;
  SdkErrorKind cause;
  int low, high;  // the reconnect delay in whole seconds; 0, 0: none
};

TEST_F(RelayClientTest, EveryDisconnectIsReportedAndRecoveredWithTheDelayOfItsCause) {
  const std::vector<Fault> faults = {
      {"close 1001", [](RelayServer& r) { r.close_connections(1001); }, SdkErrorKind::WebsocketServerUnavailable, 15, 29},
      {"close 1013", [](RelayServer& r) { r.close_connections(1013); }, SdkErrorKind::WebsocketServerUnavailable, 15, 29},
      {"close 1008", [](RelayServer& r) { r.close_connections(1008); }, SdkErrorKind::WebsocketServerClose, 0, 0},
      {"close 1000", [](RelayServer& r) { r.close_connections(1000); }, SdkErrorKind::WebsocketHttpError, 0, 0},
      {"tcp drop", [](RelayServer& r) { r.drop_connections(); }, SdkErrorKind::WebsocketIOError, 1, 4},
      {"relay restart", [](RelayServer& r) { r.restart(); }, SdkErrorKind::WebsocketIOError, 1, 4},
  };
  auto alice_timer = std::make_shared<ManualTimer>();
  auto bob_timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), alice_timer), bob(url_of(relay), bob_timer);
  ASSERT_TRUE(alice.join());
  ASSERT_TRUE(bob.join());

  std::uint64_t sequence = 0;
  std::set<std::uint64_t> sent;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const int connects = alice.recorder.read([&] { return alice.recorder.connects; });
    // Connections that have lasted: the delay is the one of the cause alone.
    for (auto* timer : {alice_timer.get(), bob_timer.get()}) timer->advance(kLasting);
    const auto alice_from = alice_timer->requested().size();
    // Sent just before the fault: it may or may not get out, and its acknowledgement back.
    ASSERT_TRUE(bob.send_to(alice, ++sequence).has_value());
    sent.insert(sequence);
    fault.inject(relay);

    for (auto* client : {&alice, &bob}) {
      ASSERT_TRUE(client->recorder.wait([&] { return client->recorder.disconnects.size() == std::size_t(connects); }));
      EXPECT_EQ(client->recorder.read([&] { return client->recorder.disconnects.back(); }), Result<void>(fail(fault.cause)));
    }
    if (fault.high > 0) {
      for (auto [client, timer] : {std::pair{&alice, alice_timer}, std::pair{&bob, bob_timer}}) {
        const auto delay = timer->wait_for_sleep([&](Duration d) { return is_delay(d, fault.low, fault.high); });
        ASSERT_TRUE(delay.has_value());
        EXPECT_EQ(client->socket->status(), ConnectionStatus::Disconnected);
        timer->advance(*delay);
      }
    }
    for (auto* client : {&alice, &bob}) {
      ASSERT_TRUE(client->recorder.wait([&] { return client->recorder.connects == connects + 1; }));
    }
    const auto delays = delays_since(*alice_timer, alice_from);
    if (fault.high == 0) {
      EXPECT_TRUE(delays.empty());
    } else {
      ASSERT_EQ(delays.size(), 1u);
      EXPECT_TRUE(is_delay(delays[0], fault.low, fault.high));
    }
    // What the account's outbox does after a reconnect: every unacknowledged message again.
    const auto acknowledged = bob.recorder.read([&] {
      std::set<std::uint64_t> out;
      for (const auto& receipt : bob.recorder.receipts) out.insert(receipt.sequence);
      return out;
    });
    for (auto unanswered : sent) {
      if (!acknowledged.contains(unanswered)) {
        ASSERT_TRUE(bob.send_to(alice, unanswered).has_value());
      }
    }
    // The resubscription (at the offset minus 5) brings whatever the outage held back.
    ASSERT_TRUE(bob.send_to(alice, ++sequence).has_value());
    sent.insert(sequence);
    ASSERT_TRUE(alice.recorder.wait([&] {
      std::set<std::uint64_t> got;
      for (const auto& m : alice.recorder.messages) got.insert(m.sequence);
      return std::includes(got.begin(), got.end(), sent.begin(), sent.end());
    })) << "missing messages";
  }
  EXPECT_EQ(sequences_from(alice, bob.inbox.public_key), sent);
}

TEST_F(RelayClientTest, AReadWithoutAnyFrameForThirtySecondsEndsTheConnection) {
  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), timer);
  ASSERT_TRUE(alice.join());
  LogLines::instance().clear();

  // The ping every 10 s is answered.
  ASSERT_TRUE(timer->wait_for_sleep([](Duration d) { return d == Duration(10s); }));
  timer->advance(10s);
  ASSERT_TRUE(LogLines::instance().wait_for("socket received pong"));
  EXPECT_TRUE(alice.recorder.read([&] { return alice.recorder.disconnects.empty(); }));

  // Thirty seconds after the last frame, at once: the read deadline passes before another
  // ping could be answered.
  ASSERT_TRUE(timer->wait_for_sleep([](Duration d) { return d == Duration(20s); }));
  timer->advance(30s);
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.disconnects.size() == 1; }));
  EXPECT_EQ(alice.recorder.read([&] { return alice.recorder.disconnects[0]; }), Result<void>(fail(SdkErrorKind::WebsocketTimeout)));
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.connects == 2; }));
}

TEST_F(RelayClientTest, WithheldAcknowledgementsEndInTheDeadlineOrTheDisconnectAndAreRecovered) {
  auto alice_timer = std::make_shared<ManualTimer>();
  auto bob_timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), alice_timer), bob(url_of(relay), bob_timer);
  ASSERT_TRUE(alice.join());
  ASSERT_TRUE(bob.join());

  relay.set_withhold_acknowledgements(true);
  auto unanswered = alice.start(alice.socket->open(alice.inbox));
  ASSERT_TRUE(alice_timer->wait_for_sleep([](Duration d) { return d == Duration(7s); }));
  alice_timer->advance(7s);
  EXPECT_EQ(unanswered.get().error(), SdkErrorKind::WebsocketTimeout);

  // An answer still awaited when the connection drops gets the disconnect's cause.
  auto dropped = alice.start(alice.socket->subscribe({alice.own_inbox()}));
  ASSERT_TRUE(alice_timer->wait_for_sleep([](Duration d) { return d == Duration(7s); }));
  ASSERT_TRUE(bob.send_to(alice, 1).has_value());  // stored and delivered, never acknowledged
  // (Once per subscribe the relay holds for the inbox on this connection.)
  ASSERT_TRUE(alice.recorder.wait([&] { return !alice.recorder.messages.empty(); }));
  relay.set_withhold_acknowledgements(false);
  relay.drop_connections();
  EXPECT_EQ(dropped.get().error(), SdkErrorKind::WebsocketIOError);
  EXPECT_TRUE(bob.recorder.read([&] { return bob.recorder.receipts.empty(); }));

  for (auto* timer : {alice_timer.get(), bob_timer.get()}) {
    const auto delay = timer->wait_for_sleep([](Duration d) { return is_delay(d, 1, 4); });
    ASSERT_TRUE(delay.has_value());
    timer->advance(*delay);
  }
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.connects == 2; }));
  // What the account's outbox does after a reconnect: the unacknowledged message again.
  ASSERT_TRUE(bob.send_to(alice, 1).has_value());
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.receipts.size() == 1; }));
  EXPECT_EQ(sequences_from(alice, bob.inbox.public_key), (std::set<std::uint64_t>{1}));
}

TEST(RelayClientConnectTest, FailedConnectsWaitFiveSecondsLongerEachTimeAndSuccessResetsTheDelay) {
  LogLines::instance();
  std::uint16_t port = 0;
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice("ws://127.0.0.1:" + std::to_string(port) + "/", timer);
  alice.socket->connect();
  for (auto seconds : {5s, 10s}) {
    ASSERT_TRUE(timer->wait_for_sleep([&](Duration d) { return d == Duration(seconds); }));
    EXPECT_EQ(alice.socket->status(), ConnectionStatus::Connecting);
    timer->advance(seconds);
  }
  ASSERT_TRUE(timer->wait_for_sleep([&](Duration d) { return d == Duration(15s); }));
  RelayOptions options;
  options.port = port;
  RelayServer relay(options);
  relay.start();
  timer->advance(15s);
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.connects == 1; }));
  EXPECT_EQ(alice.socket->status(), ConnectionStatus::Connected);

  timer->advance(kLasting);
  const auto from = timer->requested().size();
  relay.close_connections(1008);
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.connects == 2; }));
  EXPECT_TRUE(delays_since(*timer, from).empty());
}

TEST_F(RelayClientTest, ABusyEventTaskHoldsBackReadingInsteadOfQueueingWithoutBound) {
  constexpr std::size_t kBound = 64 * 1024;
  constexpr std::size_t kPadding = 16 * 1024;
  constexpr std::uint64_t kCount = 20;
  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), timer);
  RelayClient bob(url_of(relay), timer, {}, 7s,
                  [&](WebsocketOptions& options) { options.inbound_queue_bytes = kBound; });
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  struct Open {
    std::promise<void>& gate;
    ~Open() {
      try {
        gate.set_value();
      } catch (const std::future_error&) {
      }
    }
  } open_at_exit{gate};
  bob.recorder.on_message = [opened](const InboundMessage& message) {
    if (message.sequence == 1) opened.wait();
  };
  ASSERT_TRUE(alice.join());
  ASSERT_TRUE(bob.join());

  for (std::uint64_t sequence = 1; sequence <= kCount; ++sequence) {
    ASSERT_TRUE(alice.send_to(bob, sequence, {}, kPadding).has_value());
  }
  // One message over the bound by itself still gets through once the queue has drained.
  ASSERT_TRUE(alice.send_to(bob, kCount + 1, {}, 2 * kBound).has_value());
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.receipts.size() == kCount + 1; }));

  // The relay answers the open after every message above; with the event task held on the
  // first, the client reads no further than the bound allows and so never sees the answer.
  auto answer = bob.start(bob.socket->open(bob.inbox));
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  EXPECT_LE(bob.recorder.read([&] { return bob.recorder.messages.size(); }), 1u);

  gate.set_value();
  EXPECT_TRUE(answer.get().has_value());
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.messages.size() == kCount + 1; }));
  bob.recorder.read([&] {
    for (std::uint64_t i = 0; i <= kCount; ++i) EXPECT_EQ(bob.recorder.messages[i].sequence, i + 1);
    return 0;
  });
  EXPECT_TRUE(bob.recorder.read([&] { return bob.recorder.disconnects.empty(); }));
}

// A relay (or a proxy before it) that ends every connection as soon as it is up, whatever
// the close frame says, must not be reconnected to in a loop: each connect runs the
// account's whole connect work.
TEST(RelayClientStormTest, ConnectionsEndedAtOnceAreReconnectedWithAGrowingWait) {
  LogLines::instance();
  for (const std::uint16_t code : {std::uint16_t{1000}, std::uint16_t{1008}, std::uint16_t{0}}) {
    SCOPED_TRACE("close code " + std::to_string(code));
    RelayServer relay{RelayOptions{}};
    relay.start();
    relay.set_close_on_open(code);
    auto timer = std::make_shared<ManualTimer>();
    RelayClient alice(url_of(relay), timer);
    alice.socket->connect();

    // The client's time moves on one reconnect wait at a time, up to the wait that would end
    // after twenty seconds. The ping (10 s) and the read and handshake deadlines (30 s) are
    // the other sleeps there can be.
    auto next_wait = [&] {
      return timer->wait_for_sleep([](Duration d) { return d > Duration::zero() && d != 10s && d != 30s; });
    };
    std::vector<Duration> waits;
    Duration elapsed{0};
    std::optional<Duration> pending;
    for (;;) {
      pending = next_wait();
      ASSERT_TRUE(pending.has_value()) << "no reconnect wait after " << waits.size() + 1 << " connects";
      if (elapsed + *pending > 20s) break;
      waits.push_back(*pending);
      timer->advance(*pending);
      elapsed += *pending;
    }
    const int connects = alice.recorder.read([&] { return alice.recorder.connects; });
    EXPECT_LE(connects, 10);
    EXPECT_GE(connects, 3);
    ASSERT_GE(waits.size(), 3u);
    EXPECT_GE(waits[0], Duration(1s));
    EXPECT_LE(waits[0], Duration(1500ms));
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GT(waits[i], waits[i - 1]);
    for (const auto wait : waits) EXPECT_LE(wait, Duration(30s));

    // A connection that stays up resets the wait: the next one closed at once waits 1 s again.
    relay.set_close_on_open(std::nullopt);
    timer->advance(*pending);
    ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.connects == connects + 1; }));
    ASSERT_TRUE(timer->wait_for_sleep([](Duration d) { return d == Duration(10s); }));
    timer->advance(kLasting);
    relay.set_close_on_open(code);
    const auto from = timer->requested().size();
    relay.close_connections(code);
    ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.connects == connects + 2; }));
    const auto wait = next_wait();
    ASSERT_TRUE(wait.has_value());
    EXPECT_GE(*wait, Duration(1s));
    EXPECT_LE(*wait, Duration(1500ms));
    // The lasting connection itself was reconnected to at once.
    EXPECT_EQ(delays_since(*timer, from), std::vector<Duration>{*wait});
  }
}

TEST(RelayClientConnectTest, AHandshakeThatNeverCompletesIsAFailedConnectRetriedWithinFortySeconds) {
  LogLines::instance();
  const auto authority = test_tls::MakeLocalhostCertificate("127.0.0.1");
  struct Case {
    const char* name;
    bool tls;
    Duration deadline;  // zero: the default
  };
  const Case cases[] = {{"ws, default deadline", false, Duration::zero()}, {"wss, shortened deadline", true, 12s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = c.tls ? start_tls_relay(authority) : std::make_unique<RelayServer>(RelayOptions{});
    if (!c.tls) relay->start();
    relay->set_stall_handshakes(true);
    auto timer = std::make_shared<ManualTimer>();
    RelayClient alice(url_of(*relay, c.tls ? "wss" : "ws"), timer, c.tls ? authority.certificatePem : "", 7s,
                      [&](WebsocketOptions& options) {
                        if (c.deadline > Duration::zero()) options.handshake_deadline = c.deadline;
                      });
    const Duration deadline = c.deadline > Duration::zero() ? c.deadline : Duration(30s);
    alice.socket->connect();
    ASSERT_TRUE(timer->wait_for_sleep([&](Duration d) { return d == deadline; }));
    ASSERT_TRUE(eventually([&] { return relay->stalled_handshake_count() == 1; }));
    relay->set_stall_handshakes(false);

    LogLines::instance().clear();
    timer->advance(deadline);
    ASSERT_TRUE(timer->wait_for_sleep([](Duration d) { return d == Duration(5s); }));
    EXPECT_TRUE(LogLines::instance().contains("socket connect error: "));
    EXPECT_EQ(alice.socket->status(), ConnectionStatus::Connecting);
    EXPECT_EQ(alice.recorder.read([&] { return alice.recorder.connects; }), 0);
    // The retry comes at the deadline plus the 5 s of a failed connect.
    timer->advance(5s);
    ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.connects == 1; }));
    EXPECT_EQ(relay->stalled_handshake_count(), 1u);
  }
}

TEST(RelayClientConnectTest, EndpointsAreCheckedAndDisconnectReportsOnce) {
  LogLines::instance();
  auto handlers = std::make_shared<WebsocketHandlers>();
  EXPECT_EQ(Websocket::create("not a url", {}, nullptr, handlers).error(), SdkErrorKind::HTTPRequestURLInvalid);
  EXPECT_EQ(Websocket::create("ws://192.0.2.1:9000/", {}, nullptr, handlers).error(),
            SdkErrorKind::HTTPRequestURLInvalid);

  RelayServer relay{RelayOptions{}};
  relay.start();
  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay), timer);
  // Before any connection: a send is kept by the caller's outbox, the others fail.
  EXPECT_TRUE(alice.send_to(alice, 1).has_value());
  EXPECT_EQ(alice.run(alice.socket->subscribe({alice.own_inbox()})).error(), SdkErrorKind::WebsocketConnectionClosed);
  EXPECT_EQ(alice.run(alice.socket->open(alice.inbox)).error(), SdkErrorKind::HTTPRequestConnectionTimeout);
  EXPECT_TRUE(alice.run(alice.socket->subscribe({})).has_value());

  ASSERT_TRUE(alice.join());
  alice.socket->disconnect();
  EXPECT_EQ(alice.socket->status(), ConnectionStatus::Disconnected);
  alice.recorder.read([&] {
    EXPECT_EQ(alice.recorder.disconnects.size(), 1u);
    if (!alice.recorder.disconnects.empty()) {
      EXPECT_TRUE(alice.recorder.disconnects[0].has_value());
    }
    return 0;
  });
  EXPECT_EQ(alice.run(alice.socket->authenticate()).error(), SdkErrorKind::WebsocketConnectionClosed);
}

// A relay that completes the websocket handshake and from then on neither reads nor
// answers: a disconnect still ends within the closing handshake's bound, in real time (the
// manual timer never moves here), however long the relay stays silent.
TEST(RelayClientConnectTest, DisconnectFromASilentRelayEndsWithinTheCloseDeadline) {
  LogLines::instance();
  boost::asio::io_context server;
  boost::asio::ip::tcp::acceptor acceptor(server, {boost::asio::ip::address_v4::loopback(), 0});
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> silent(server);
  std::thread serving([&] {
    acceptor.accept(silent.next_layer());
    boost::system::error_code ignored;
    silent.accept(ignored);
  });

  auto timer = std::make_shared<ManualTimer>();
  RelayClient alice("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", timer, {}, 7s,
                    [](WebsocketOptions& options) { options.close_deadline = 300ms; });
  alice.socket->connect();
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.connects == 1; }));
  serving.join();

  const auto started = std::chrono::steady_clock::now();
  auto disconnected = std::async(std::launch::async, [&] { alice.socket->disconnect(); });
  const bool ended = disconnected.wait_for(vumo::test::scaled(5s)) == std::future_status::ready;
  // Unblocks a disconnect that would otherwise wait for good.
  boost::system::error_code ignored;
  silent.next_layer().close(ignored);
  disconnected.wait();
  EXPECT_TRUE(ended) << "disconnect waited on the silent relay";
  EXPECT_LT(std::chrono::steady_clock::now() - started, vumo::test::scaled(3s));
  EXPECT_EQ(alice.socket->status(), ConnectionStatus::Disconnected);
}

// A connection attempt whose name lookup hangs, as on a machine that lost its network: the
// disconnect gives the lookup up and returns at once, the client can go at once too, and
// the lookup's answer, once it comes, reaches nothing of it (a sanitizer build would tell).
TEST(RelayClientConnectTest, DisconnectDoesNotWaitForAHangingNameLookup) {
  LogLines::instance();
  using vumo::test::HeldLookups;
  auto& lookups = HeldLookups::instance();
  RelayServer relay{RelayOptions{}};
  relay.start();
  const std::string service = std::to_string(relay.port());
  lookups.hold(true);
  auto alice = std::make_unique<RelayClient>("ws://" + std::string(vumo::test::kHeldHost) + ":" + service + "/",
                                             std::make_shared<ManualTimer>());
  alice->socket->connect();
  ASSERT_TRUE(lookups.wait_for(HeldLookups::Count::Held, service, 1));

  auto disconnected = std::async(std::launch::async, [&] {
    alice->socket->disconnect();
    EXPECT_EQ(alice->socket->status(), ConnectionStatus::Disconnected);
    alice.reset();
  });
  const bool ended = disconnected.wait_for(vumo::test::scaled(5s)) == std::future_status::ready;
  // Unblocks a disconnect that would otherwise wait for the whole hold.
  lookups.hold(false);
  disconnected.wait();
  EXPECT_TRUE(ended) << "disconnect, or the client's release, waited on the lookup";
  EXPECT_TRUE(lookups.wait_all_ended({service}));
  EXPECT_EQ(lookups.count(HeldLookups::Count::Held, service), 1) << "one attempt, never retried";
}

TEST(RelayClientTlsTest, WssAgainstACertificateAuthorityMadeForTheTest) {
  LogLines::instance();
  const auto authority = test_tls::MakeLocalhostCertificate("127.0.0.1");
  auto started = start_tls_relay(authority);
  RelayServer& relay = *started;

  auto alice_timer = std::make_shared<ManualTimer>();
  auto bob_timer = std::make_shared<ManualTimer>();
  RelayClient alice(url_of(relay, "wss"), alice_timer, authority.certificatePem);
  RelayClient bob(url_of(relay, "wss"), bob_timer, authority.certificatePem);
  ASSERT_TRUE(alice.join());
  ASSERT_TRUE(bob.join());
  ASSERT_TRUE(alice.send_to(bob, 1).has_value());
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.messages.size() == 1; }));
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.receipts.size() == 1; }));

  // Dropped under TLS, the connection comes back and resubscribes.
  relay.drop_connections();
  for (auto* timer : {alice_timer.get(), bob_timer.get()}) {
    const auto delay = timer->wait_for_sleep([](Duration d) { return is_delay(d, 1, 4); });
    ASSERT_TRUE(delay.has_value());
    timer->advance(*delay);
  }
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.connects == 2; }));
  ASSERT_TRUE(alice.recorder.wait([&] { return alice.recorder.connects == 2; }));
  ASSERT_TRUE(alice.send_to(bob, 2).has_value());
  ASSERT_TRUE(bob.recorder.wait([&] { return bob.recorder.messages.size() >= 2; }));

  // A relay whose certificate does not chain to the given roots is never connected to.
  const auto stranger = test_tls::MakeLocalhostCertificate("127.0.0.1");
  auto stranger_timer = std::make_shared<ManualTimer>();
  RelayClient carol(url_of(relay, "wss"), stranger_timer, stranger.certificatePem);
  carol.socket->connect();
  ASSERT_TRUE(stranger_timer->wait_for_sleep([](Duration d) { return d == Duration(5s); }));
  EXPECT_EQ(carol.recorder.read([&] { return carol.recorder.connects; }), 0);

  // Without roots of its own a client trusts only the built-in root, not the test authority.
  auto default_timer = std::make_shared<ManualTimer>();
  RelayClient dave(url_of(relay, "wss"), default_timer);
  dave.socket->connect();
  ASSERT_TRUE(default_timer->wait_for_sleep([](Duration d) { return d == Duration(5s); }));
  EXPECT_EQ(dave.recorder.read([&] { return dave.recorder.connects; }), 0);
}

}  // namespace
}  // namespace vumo::core::transport::websocket
