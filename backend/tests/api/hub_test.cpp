/*
 * Checks the console's websocket hub by calling its send methods directly and reading the raw
 * frames that connected clients get. Each HubTest has its own console and token; a test opens its
 * clients with Open, then waits with Registered, since a client can see its handshake succeed
 * before the hub counts it, and a broadcast sent too early would miss it. The derived fixtures
 * change only the server options, one to small send queues and one to a short idle timeout, so
 * that the hub drops a connection within the time of a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_client.hpp"
#include "test_server.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace std::chrono_literals;
using test_client::WebSocketClient;
using test_server::eventually;

// Builds the unmasked frame a server sends: 0x81 is a final text frame, followed by the length.
// From 126 bytes on, the length byte is 126 and two more bytes hold the size, high byte first: 200
// becomes 126, 0x00, 0xC8. This holds for payloads up to 65,535 bytes.
std::string text_frame(const std::string& payload) {
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  }
  return frame + payload;
}

class HubTest : public ::testing::Test {
 protected:
  explicit HubTest(zub::server::ServerOptions options = {}) : console_(options) {}

  // A failed ASSERT here only leaves this helper, not the test that called it; the check with
  // Registered that follows then stops the test. A receive_buffer of 0 keeps the system's default
  // size.
  void Open(WebSocketClient& client, int receive_buffer = 0) {
    ASSERT_EQ(client.Connect(console_.port, "/v1/ws?token=" + token_, "", receive_buffer), 101);
  }
  // The count has to match exactly, so this waits for connections to go away as well as to appear.
  bool Registered(std::size_t count) {
    return eventually([&] { return console_.hub->ConnectionCount() == count; });
  }

  test_server::Console console_;
  std::string token_ = test_server::valid_token();
};

TEST_F(HubTest, EachMessageTypeIsOneExactTextFrame) {
  WebSocketClient client;
  Open(client);
  ASSERT_TRUE(Registered(1));
  auto& hub = *console_.hub;
  struct Case {
    std::function<void()> send;
    std::string json;
  };
  const Case cases[] = {
      {[&] { hub.SendOrganizationUpdate("o-1", "created", "Acme <&> \"Org\""); },
       R"({"type":"org_status_change","metadata":{"name":"Acme \u003c\u0026\u003e \"Org\"","orgId":"o-1","status":"created"}})"},
      {[&] { hub.SendApplicationUpdate("o-1", "a-2", "active", "App"); },
       R"({"type":"app_status_change","metadata":{"appId":"a-2","name":"App","orgId":"o-1","status":"active"}})"},
      {[&] { hub.SendSetupUpdate("X", "completed"); },
       R"({"type":"setup_status_change","metadata":{"setupId":"X","status":"completed"}})"},
      {[&] { hub.SendSDKUpdate("a-2", "s-3", "paired", "SDK"); },
       R"({"type":"sdk_status_change","metadata":{"appId":"a-2","name":"SDK","sdkId":"s-3","status":"paired"}})"},
      {[&] { hub.SendConfigUpdate("a-2", "ios_push"); },
       R"({"type":"config_status_change","metadata":{"appId":"a-2","configType":"ios_push"}})"},
      {[&] { hub.BroadcastMessage("line\nnext\u2028"); },
       R"({"type":"message","metadata":{"content":"line\nnext\u2028"}})"},
  };
  for (const Case& c : cases) {
    c.send();
    const auto frame = client.ReadFrame();
    ASSERT_TRUE(frame.has_value()) << c.json;
    // The newline after the JSON is part of the payload and is counted in the frame's length.
    EXPECT_EQ(*frame, text_frame(c.json + "\n"));
  }
  // Addressed to one connection by its id.
  const auto ids = hub.ConnectionIds();
  ASSERT_EQ(ids.size(), 1u);
  // An empty result means success; otherwise the result is the error text, as for the unknown id
  // below.
  EXPECT_EQ(hub.SendMessageToUser(ids[0], "hi"), "");
  EXPECT_EQ(WebSocketClient::Payload(client.ReadFrame().value()), "{\"type\":\"message\",\"metadata\":{\"content\":\"hi\"}}\n");
  EXPECT_EQ(hub.SendMessageToUser("conn_missing", "hi"), "user not connected: conn_missing");
}

TEST_F(HubTest, TwoTabsWithOneTokenBothReceiveAndOutliveEachOther) {
  WebSocketClient first;
  WebSocketClient second;
  Open(first);
  Open(second);
  // Both clients present the same token, so a count of two shows that connections are not keyed by
  // token.
  ASSERT_TRUE(Registered(2));
  console_.hub->SendSetupUpdate("s", "processing");
  EXPECT_TRUE(first.ReadFrame().has_value());
  EXPECT_TRUE(second.ReadFrame().has_value());

  // What the browser sends is read and ignored.
  EXPECT_TRUE(second.SendText("hello from the browser"));
  first.Close();
  // Waiting for the removal first makes sure that the next broadcast runs with the closed tab
  // already gone.
  ASSERT_TRUE(Registered(1));
  console_.hub->SendSetupUpdate("s", "completed");
  const auto frame = second.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_NE(frame->find("completed"), std::string::npos);
}

TEST_F(HubTest, ConcurrentBroadcastsArriveWhole) {
  WebSocketClient client;
  Open(client);
  ASSERT_TRUE(Registered(1));
  constexpr int kPerThread = 50;
  // The two threads send different message types, so the reader can count them apart. The order in
  // which their messages mix is not fixed and is not checked; frames that ran into each other
  // would fail to parse or upset the counts.
  std::thread a([&] { for (int i = 0; i < kPerThread; ++i) console_.hub->SendSetupUpdate("a" + std::to_string(i), "x"); });
  std::thread b([&] { for (int i = 0; i < kPerThread; ++i) console_.hub->SendSDKUpdate("b", std::to_string(i), "y", "n"); });
  a.join();
  b.join();
  int setups = 0;
  int sdks = 0;
  for (int i = 0; i < 2 * kPerThread; ++i) {
    const auto frame = client.ReadFrame();
    ASSERT_TRUE(frame.has_value()) << i;
    const auto parsed = nlohmann::json::parse(WebSocketClient::Payload(*frame));
    (parsed["type"] == "setup_status_change" ? setups : sdks) += 1;
  }
  EXPECT_EQ(setups, kPerThread);
  EXPECT_EQ(sdks, kPerThread);
}

TEST_F(HubTest, BroadcastWithoutConnectionsDoesNothing) {
  console_.hub->SendOrganizationUpdate("o", "created", "n");
  EXPECT_EQ(console_.hub->ConnectionCount(), 0u);
}

// The queue limits fit the 64 KiB messages of the test below: sixteen of them already hold 1 MiB
// of content, so a connection that does not drain reaches both limits at about the same point.
zub::server::ServerOptions small_queues() {
  zub::server::ServerOptions options;
  options.websocket_queue_messages = 16;
  options.websocket_queue_bytes = 1024 * 1024;
  return options;
}

class StalledHubTest : public HubTest {
 protected:
  StalledHubTest() : HubTest(small_queues()) {}
};

TEST_F(StalledHubTest, StalledBrowserIsDroppedWithoutHoldingUpBroadcasts) {
  WebSocketClient stalled;  // never reads
  WebSocketClient healthy;
  // The small receive buffer lets the system take in little for this client, so its queue on the
  // server backs up early.
  Open(stalled, 4096);
  Open(healthy);
  ASSERT_TRUE(Registered(2));

  constexpr int kMessages = 200;
  const std::string big(64 * 1024, 'z');  // 200 x 64 KiB: far beyond what the sockets buffer
  std::atomic<int> received{0};
  // On a timeout the reader returns instead of looping, so the join below cannot hang; the missing
  // frames then show in the final count.
  std::thread reader([&] {
    while (received < kMessages) {
      if (!healthy.ReadFrame(vumo::test::scaled(5000ms))) return;
      ++received;
    }
  });
  auto slowest = std::chrono::nanoseconds::zero();
  // The pacing leaves at most five messages unread by the healthy client, unless its deadline
  // passes: with i at 10, eleven have been sent and the loop waits until six are received. That
  // stays well under the queue's 16.
  for (int i = 0; i < kMessages; ++i) {
    const auto start = std::chrono::steady_clock::now();
    console_.hub->BroadcastMessage(big);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    // Pace the sender on the healthy reader, however slow the machine, so that only the
    // stalled browser's queue can fill.
    const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(5s);
    while (received < i - 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  reader.join();
  // A broadcast that waited on the stalled browser would hang for as long as it stays stalled.
  EXPECT_LT(slowest, vumo::test::scaled(1000ms)) << "a broadcast waited on a browser";
  EXPECT_EQ(received.load(), kMessages);
  // Both client objects are still open here, so only the server can have brought the count down to
  // one. The healthy client received all its messages, so the one dropped was the stalled one.
  EXPECT_TRUE(Registered(1)) << "the stalled connection was not dropped";
}

zub::server::ServerOptions short_websocket_idle() {
  zub::server::ServerOptions options;
  options.websocket_idle_timeout = 300ms;
  return options;
}

class SilentPeerHubTest : public HubTest {
 protected:
  SilentPeerHubTest() : HubTest(short_websocket_idle()) {}
};

TEST_F(SilentPeerHubTest, PeerThatNeverAnswersPingsIsDropped) {
  WebSocketClient client;  // reads frames but never answers a ping
  Open(client);
  ASSERT_TRUE(Registered(1));
  // Nothing was broadcast, so the first frame to arrive has to be the ping. ReadFrame hands it
  // over like any other frame and sends no pong.
  const auto ping = client.ReadFrame();
  ASSERT_TRUE(ping.has_value()) << "no ping was sent to an idle peer";
  EXPECT_EQ(static_cast<unsigned char>((*ping)[0]), 0x89);  // a final ping frame
  // The client has not closed its socket, so the count reaches zero only if the server ends the
  // connection itself.
  EXPECT_TRUE(Registered(0)) << "the silent peer was kept";
}

}  // namespace
