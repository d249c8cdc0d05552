// Delivery under the relay's faults, between real accounts on the local network: messages
// that arrive out of order, and sends whose acknowledgements are lost with the connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e_devnet.hpp"

namespace {

using namespace e2e_devnet;
using account::Account;

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    devnet.configure(a, "a.db", seen_a);
    devnet.configure(b, "b.db", seen_b);
    conversation = connect_accounts(a, seen_a, b, seen_b);
  }

  // A sends these texts while the relay holds the group's messages, then the relay releases
  // them in `order` (indices into the sent texts).
  void send_reordered(const std::vector<std::string>& texts, const std::vector<std::size_t>& order) {
    devnet.relay().hold_messages(conversation.group);
    std::vector<Bytes> references;
    for (const auto& text : texts) references.push_back(send_chat(a, conversation.group, text));
    // Acknowledged means the relay holds it.
    seen_a.wait_acknowledged(references);
    ASSERT_EQ(devnet.relay().held_message_count(conversation.group), texts.size());
    ASSERT_TRUE(devnet.relay().release_held_messages(conversation.group, order));
  }

  std::vector<std::uint64_t> received_sequences() {
    std::lock_guard lock(seen_b.mutex);
    std::vector<std::uint64_t> sequences;
    for (const auto& received : seen_b.messages) sequences.push_back(received.sequence);
    return sequences;
  }

  Devnet devnet{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  Observed seen_a, seen_b;
  Account a, b;
  e2e_devnet::Conversation conversation;
};

// A's messages to the group carry the sequences 1, 2, 3, ... of the pair (A's inbox, group),
// which B has never seen before the first of them.
TEST_F(Delivery, ReorderedMessagesComeOutInTheInboxOrder) {
  // 3, 1, 2 on a pair B does not know: 3 is taken as the first and handed out; 1 and 2
  // arrive behind it and are duplicates. A message sent normally afterwards (4) shows that
  // they were dropped, not kept back.
  send_reordered({"one", "two", "three"}, {2, 0, 1});
  send_chat(a, conversation.group, "four");
  seen_b.wait("four", [&] { return seen_b.messages.size() >= 2; });
  EXPECT_EQ(seen_b.texts(), (std::vector<std::string>{"three", "four"}));

  // 1, 3, 2 on the pair B now knows (at 4): 5 at once, 7 waits for 6, 6 brings both.
  send_reordered({"five", "six", "seven"}, {0, 2, 1});
  send_chat(a, conversation.group, "eight");
  seen_b.wait("eight", [&] { return seen_b.messages.size() >= 6; });
  EXPECT_EQ(seen_b.texts(), (std::vector<std::string>{"three", "four", "five", "six", "seven", "eight"}));
  EXPECT_EQ(received_sequences(), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8}));
}

// The relay takes the events but its acknowledgements never come, then the connection ends
// (dropped, or the whole relay restarts): the rows stay in A's outbox and the pass after the
// reconnect sends them again. B, which had the first copies already, hands each message out
// once.
TEST_F(Delivery, UnacknowledgedSendsAreResentAfterReconnectAndDeliveredOnce) {
  struct Fault {
    std::string name;
    std::function<void(vumo::devnet::RelayServer&)> cut;
  };
  const std::vector<Fault> faults{
      {"connections dropped", [](vumo::devnet::RelayServer& relay) { relay.drop_connections(); }},
      {"relay restarted", [](vumo::devnet::RelayServer& relay) { relay.restart(); }},
  };
  std::vector<std::string> expected;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::uint64_t first = expected.size() + 1;
    devnet.relay().set_withhold_acknowledgements(true);
    std::vector<Bytes> references;
    for (int i = 1; i <= 5; ++i) {
      expected.push_back(fault.name + " " + std::to_string(i));
      references.push_back(send_chat(a, conversation.group, expected.back()));
    }
    seen_b.wait("the first copies", [&] { return seen_b.messages.size() >= expected.size(); });
    EXPECT_EQ(outbox_rows(a, first, expected.size()), 5);
    const std::size_t stored_before = devnet.relay().stored_message_count();
    const int connects_before = [&] {
      std::lock_guard lock(seen_a.mutex);
      return seen_a.connects;
    }();

    devnet.relay().set_withhold_acknowledgements(false);
    fault.cut(devnet.relay());
    seen_a.wait("the reconnect", [&] { return seen_a.connects > connects_before; });
    // Only the resent copies can be acknowledged.
    seen_a.wait_acknowledged(references);
    EXPECT_GE(devnet.relay().stored_message_count(), stored_before + references.size());
  }

  // A later message is handed out after the others; the event thread that told its
  // acknowledgement has deleted the resent rows before it.
  expected.push_back("last");
  const Bytes last = send_chat(a, conversation.group, expected.back());
  seen_a.wait_acknowledged({last});
  seen_b.wait("the last message", [&] { return seen_b.messages.size() >= expected.size(); });
  EXPECT_EQ(seen_b.texts(), expected);
  std::vector<std::uint64_t> sequences;
  for (std::uint64_t sequence = 1; sequence <= expected.size(); ++sequence) sequences.push_back(sequence);
  EXPECT_EQ(received_sequences(), sequences);
  EXPECT_EQ(outbox_rows(a, 1, expected.size() - 1), 0);
}

}  // namespace
