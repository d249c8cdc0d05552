// The relay's event handling without sockets: every frame a client can send, cut short or
// with any one byte altered, is answered once and never takes the relay down.
#include "relay_hub.hpp"

#include <gtest/gtest.h>

#include "relay_test_events.hpp"

namespace {

using namespace relay_test;
using vumo::devnet::relay::Frame;
using vumo::devnet::relay::RelayHub;

class RecordingPeer : public vumo::devnet::relay::Peer {
 public:
  void deliver(Frame frame) override { frames.push_back(std::move(frame)); }
  std::vector<Frame> frames;
};

constexpr std::int64_t kNow = 1'800'000'000;

TEST(RelayHub, EveryDamagedEventIsAnsweredExactlyOnce) {
  const auto inbox = SigningKeyPair::generate();
  const auto sender = SigningKeyPair::generate();
  const auto member = SigningKeyPair::generate();
  const Bytes granted = vumo::core::token::issue_subscription_token(inbox, member.public_key, kNow).value();
  const Bytes id = event_id();
  const Bytes registration{1, 6};

  vumo::core::token::Authenticator authenticator;
  authenticator.set_keypair(sender);
  const Bytes token = vumo::core::token::issue_authentication_token(authenticator, id).value().authentication;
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
    RelayHub hub([&] { return issued; });
    auto peer = std::make_shared<RecordingPeer>();
    const auto connection = hub.attach(peer);

    hub.handle_frame(connection, event);
    ASSERT_EQ(peer->frames.size(), 1U);
    EXPECT_EQ(parse(*peer->frames.back()).type, static_cast<std::uint8_t>(schema::ProtocolEventType::ACKNOWLEDGEMENT));

    std::vector<Bytes> damaged;
    for (std::size_t length = 0; length < event.size(); ++length) damaged.emplace_back(event.begin(), event.begin() + length);
    for (std::size_t at = 0; at < event.size(); ++at) {
      damaged.push_back(event);
      damaged.back()[at] ^= 0xFF;
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      peer->frames.clear();
      hub.handle_frame(connection, damaged[i]);
      ASSERT_EQ(peer->frames.size(), 1U) << "damaged form " << i;
      const Received answer = parse(*peer->frames.front());
      EXPECT_TRUE(answer.type == static_cast<std::uint8_t>(schema::ProtocolEventType::ACKNOWLEDGEMENT) ||
                  answer.type == static_cast<std::uint8_t>(schema::ProtocolEventType::ERROR));
    }
  }
}

}  // namespace
