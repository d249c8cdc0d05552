// Two real accounts on the local network get a conversation and talk in it: by the relay's
// negotiation, and by a pairing code that travels outside the relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_devnet.hpp"
#include "event/anonymous.hpp"

namespace {

using namespace e2e_devnet;
using account::Account;

class Conversation : public ::testing::Test {
 protected:
  Devnet devnet{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> texts;
  for (int i = 1; i <= count; ++i) texts.push_back(prefix + std::to_string(i));
  return texts;
}

// Sends alternately from both sides, then checks that each side received exactly the other
// side's messages, in order, from the other side's inbox, with the sequence numbers that
// continue the sender's count on the group.
void exchange(Account& a, Observed& seen_a, const Bytes& inbox_a, Account& b, Observed& seen_b, const Bytes& inbox_b,
              const Bytes& group, int count) {
  const auto from_a = numbered("from a ", count);
  const auto from_b = numbered("from b ", count);
  for (int i = 0; i < count; ++i) {
    send_chat(a, group, from_a[i]);
    send_chat(b, group, from_b[i]);
  }
  seen_b.wait("a's messages", [&] { return seen_b.messages.size() >= from_a.size(); });
  seen_a.wait("b's messages", [&] { return seen_a.messages.size() >= from_b.size(); });
  // One more message each way, to be sure nothing unexpected was still on its way.
  send_chat(a, group, "a done");
  send_chat(b, group, "b done");
  seen_b.wait("a's last message", [&] { return seen_b.messages.size() >= from_a.size() + 1; });
  seen_a.wait("b's last message", [&] { return seen_a.messages.size() >= from_b.size() + 1; });

  auto expected_a = from_a;
  expected_a.push_back("a done");
  auto expected_b = from_b;
  expected_b.push_back("b done");
  EXPECT_EQ(seen_b.texts(), expected_a);
  EXPECT_EQ(seen_a.texts(), expected_b);
  for (auto [seen, sender] : {std::pair{&seen_a, &inbox_b}, std::pair{&seen_b, &inbox_a}}) {
    std::lock_guard lock(seen->mutex);
    for (std::size_t i = 1; i < seen->messages.size(); ++i) {
      EXPECT_EQ(seen->messages[i].sequence, seen->messages[i - 1].sequence + 1) << i;
    }
    for (const auto& received : seen->messages) {
      EXPECT_EQ(received.sender, *sender);
      EXPECT_EQ(received.recipient, group);
    }
  }
}

TEST_F(Conversation, NegotiatedGroupCarriesMessagesBothWaysInOrder) {
  Observed seen_a, seen_b;
  Account a, b;
  devnet.configure(a, "a.db", seen_a);
  devnet.configure(b, "b.db", seen_b);

  const auto conversation = connect_accounts(a, seen_a, b, seen_b);
  EXPECT_EQ(conversation.group.size(), 33U);
  {
    std::lock_guard lock(seen_b.mutex);
    ASSERT_EQ(seen_b.key_packages.size(), 1U);
    EXPECT_EQ(seen_b.key_packages.front().recipient, conversation.peer_inbox);
  }
  exchange(a, seen_a, conversation.requester_inbox, b, seen_b, conversation.peer_inbox, conversation.group, 20);
}

// The SDK side shows a pairing code; the other account reads the key package out of it and
// establishes; the SDK accepts the welcome on its own inbox.
TEST_F(Conversation, PairingCodeLeadsToAGroupBothSidesTalkIn) {
  Observed seen_sdk, seen_console;
  Account sdk, console;
  devnet.configure(sdk, "sdk.db", seen_sdk);
  devnet.configure(console, "console.db", seen_console);

  const auto code = await_operation<std::optional<std::string>>(
      "pairing code", [&](account::Completion<std::optional<std::string>> done) {
        Account::sdk_pairing_code(sdk.parts(), std::move(done));
      });
  ASSERT_TRUE(code.has_value()) << "an unpaired SDK shows a code";
  // Asked again, it shows the same code.
  const auto again = await_operation<std::optional<std::string>>(
      "pairing code", [&](account::Completion<std::optional<std::string>> done) {
        Account::sdk_pairing_code(sdk.parts(), std::move(done));
      });
  EXPECT_EQ(again, code);

  auto decoded = vumo::core::event::AnonymousMessage::decode_from_string(*code);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().name();
  const auto* request = decoded->content().get_if<message::DiscoveryRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->from_address, sdk.authenticator()->keypair()->public_key);

  account::KeyPackage key_package;
  key_package.sender = request->from_address;
  key_package.package = request->key_package;
  key_package.send = request->send_token;
  const Bytes console_inbox = open_inbox(console);
  const Bytes group =
      establish_and_accept(sdk, seen_sdk, request->from_address, console, console_inbox, key_package);
  exchange(sdk, seen_sdk, request->from_address, console, seen_console, console_inbox, group, 5);
}

}  // namespace
