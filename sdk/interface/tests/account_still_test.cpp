// Two accounts through vumo.h alone keep every message under faults of the link, of the relay
// and of the processes: each one handed out once and in order, and the sender's outbox empty
// at the end.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account_still_support.hpp"

namespace vumo::interface::testing {
namespace {

// A fault of the link or the relay, begun in the middle of a stream and healed after `hold`.
struct LinkFault {
  std::string name;
  std::function<void(TcpProxy&, vumo::devnet::RelayServer&)> begin;
  std::chrono::seconds hold;
  std::function<void(TcpProxy&, vumo::devnet::RelayServer&)> heal;
};

void PrintTo(const LinkFault& fault, std::ostream* out) { *out << fault.name; }

void nothing(TcpProxy&, vumo::devnet::RelayServer&) {}

const LinkFault kLinkFaults[] = {
    {"Resets", [](TcpProxy& proxy, vumo::devnet::RelayServer&) { proxy.reset(); }, 2s,
     [](TcpProxy& proxy, vumo::devnet::RelayServer&) { proxy.reset(); }},
    {"Delay", [](TcpProxy& proxy, vumo::devnet::RelayServer&) { proxy.set_delay(150ms); }, 3s,
     [](TcpProxy& proxy, vumo::devnet::RelayServer&) { proxy.set_delay(0ms); }},
    // Past the client's 30 s read timeout and its handshake deadline: the connection ends on
    // the timeout and the next one waits in its handshake until the link moves again.
    {"Stall40s", [](TcpProxy& proxy, vumo::devnet::RelayServer&) { proxy.set_stalled(true); }, 40s,
     [](TcpProxy& proxy, vumo::devnet::RelayServer&) { proxy.set_stalled(false); }},
    // Only the read timeout tells the accounts; the relay saw its side close.
    {"HalfOpen", [](TcpProxy& proxy, vumo::devnet::RelayServer&) { proxy.half_close(); }, 0s, nothing},
    {"RelayRestart", [](TcpProxy&, vumo::devnet::RelayServer& relay) { relay.restart(); }, 0s, nothing},
};

class LinkFaults : public StillHolds, public ::testing::WithParamInterface<LinkFault> {};

// Ten messages on a sound link, ten while the fault lasts (a send may fail then: it stays in
// the outbox and goes after the reconnect), ten after it healed.
TEST_P(LinkFaults, EveryMessageArrivesOnceInOrderAndTheOutboxEmpties) {
  const auto& fault = GetParam();
  vumo_account* sender = connected("a.db", sender_);
  vumo_account* receiver = connected("b.db", receiver_);
  const auto group_bytes = conversation(sender, sender_, receiver, receiver_);
  const OwnedKey owned_group = group_key(group_bytes);
  ASSERT_NE(owned_group, nullptr);
  const vumo_signing_public_key* group = owned_group.get();
  const int sender_connects = sender_.connect_count();
  const int receiver_connects = receiver_.connect_count();

  const auto texts = numbered("m", 1, 30);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(send_chat_text(sender, group, texts[i]), STATUS_OK) << texts[i];
  const auto began = std::chrono::steady_clock::now();
  fault.begin(*proxy_, relay_);
  for (int i = 10; i < 20; ++i) send_chat_text(sender, group, texts[i]);
  std::this_thread::sleep_until(began + fault.hold);
  fault.heal(*proxy_, relay_);
  if (fault.name != "Delay") {
    // Both sides noticed and came back before the last part of the stream.
    EXPECT_TRUE(sender_.wait([&] { return sender_.connects > sender_connects; }, kAcrossSilence));
    EXPECT_TRUE(receiver_.wait([&] { return receiver_.connects > receiver_connects; }, kAcrossSilence));
  }
  for (int i = 20; i < 30; ++i) send_chat_text(sender, group, texts[i]);

  EXPECT_TRUE(receiver_.wait([&] { return receiver_.texts.size() >= texts.size(); }, kAcrossSilence))
      << receiver_.message_count() << " of " << texts.size() << " arrived";
  EXPECT_TRUE(outbox_empties("a.db"));
  std::lock_guard lock(receiver_.mutex);
  EXPECT_EQ(receiver_.texts, texts);
  std::vector<std::uint64_t> sequences(texts.size());
  std::iota(sequences.begin(), sequences.end(), 1);
  EXPECT_EQ(receiver_.sequences, sequences);
}

INSTANTIATE_TEST_SUITE_P(Faults, LinkFaults, ::testing::ValuesIn(kLinkFaults),
                         [](const ::testing::TestParamInfo<LinkFault>& info) { return info.param.name; });

// The receiving side runs as the peer program and is killed (SIGKILL) three times in a stream
// of 150 messages, then started again on the same store: every message is handed out, in
// order, and a run may begin with the last message of the run before it once (handed out,
// not yet retired when the kill fell), never with anything else again.
TEST_F(StillHolds, KilledReceiverLosesNothingAndRepeatsAtMostTheMessageInFlight) {
  constexpr int kMessages = 150;
  // Each kill falls when the sender has sent this many, or (negative) when the receiver has
  // recorded that many: just after a callback, before its message is retired.
  const std::vector<int> kills{40, -80, 120};
  vumo_account* sender = connected("a.db", sender_);
  OwnedKey group;
  {
    vumo_account* receiver = connected("b.db", receiver_);
    const auto group_bytes = conversation(sender, sender_, receiver, receiver_);
    release(receiver);
    group = group_key(group_bytes);
    ASSERT_NE(group, nullptr);
  }

  std::mutex mutex;
  std::condition_variable changed;
  int allowed = 0, sent = 0;
  std::thread stream([&] {
    for (int i = 1; i <= kMessages; ++i) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return allowed >= i; });
      }
      // Refused while the receiver is away is not possible: only the relay must be there.
      EXPECT_EQ(send_chat_text(sender, group.get(), "m" + std::to_string(i)), STATUS_OK);
      std::lock_guard lock(mutex);
      sent = i;
      changed.notify_all();
    }
  });
  struct Joiner {
    std::thread& thread;
    std::mutex& mutex;
    std::condition_variable& changed;
    int& allowed;
    ~Joiner() {
      {
        std::lock_guard lock(mutex);
        allowed = kMessages;
      }
      changed.notify_all();
      thread.join();
    }
  } joiner{stream, mutex, changed, allowed};

  const std::string record = "records.txt";
  std::vector<std::size_t> run_starts;
  std::set<std::string> recorded;
  for (std::size_t run = 0; run <= kills.size(); ++run) {
    run_starts.push_back(file_lines(store_path(record)).size());
    auto receiver = start_peer("b.db", record, {"receive"});
    const bool last = run == kills.size();
    const int until = last ? kMessages : kills[run];
    {
      std::lock_guard lock(mutex);
      allowed = last ? kMessages : std::abs(until) + 10;
    }
    changed.notify_all();
    if (until > 0 && !last) {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return sent >= until; }));
    } else {
      while (recorded.size() < static_cast<std::size_t>(std::abs(until))) {
        const auto line = receiver->next_line(kAcrossSilence);
        ASSERT_TRUE(line.has_value()) << "the receiver went silent after " << recorded.size()
                                      << " messages; its log ends with:\n"
                                      << file_tail(store_path("peer.log"));
        recorded.insert(line->substr(line->find(' ') + 1));
      }
    }
    receiver->kill_now();
    for (const auto& line : file_lines(store_path(record))) recorded.insert(line.substr(line.find(' ') + 1));
  }
  EXPECT_TRUE(outbox_empties("a.db"));

  const auto lines = file_lines(store_path(record));
  std::vector<std::string> delivered;
  int repeats = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string text = lines[i].substr(lines[i].find(' ') + 1);
    const bool run_start = std::find(run_starts.begin(), run_starts.end(), i) != run_starts.end();
    if (run_start && !delivered.empty() && text == delivered.back()) {
      ++repeats;
      continue;
    }
    delivered.push_back(text);
  }
  EXPECT_EQ(delivered, numbered("m", 1, kMessages));
  RecordProperty("in_flight_repeats", repeats);
}

// The sending side runs as the peer program and is killed (SIGKILL) twice in the middle of
// its stream, then started again on the same store with new texts: every message whose send
// the relay acknowledged arrives exactly once, no message arrives twice, and the sequences
// the receiver sees run 1, 2, 3 ... without a gap (what a killed run committed but had not
// yet sent went from its outbox after the restart).
TEST_F(StillHolds, KilledSenderDeliversEveryAcknowledgedMessageExactlyOnce) {
  vumo_account* receiver = connected("b.db", receiver_);
  std::string group_hex;
  {
    vumo_account* sender = connected("a.db", sender_);
    group_hex = hex_of(conversation(sender, sender_, receiver, receiver_));
    release(sender);
  }

  const std::string record = "acknowledged.txt";
  struct Run {
    std::string prefix;
    int count;
    std::size_t kill_after;  // acknowledged sends of this run; 0: runs to the end
  };
  const Run runs[] = {{"a", 100, 30}, {"b", 100, 25}, {"c", 30, 0}};
  for (const auto& run : runs) {
    auto sender = start_peer("a.db", record, {"send", group_hex, run.prefix, std::to_string(run.count)});
    std::size_t acknowledged = 0;
    for (;;) {
      const auto line = sender->next_line(kAcrossSilence);
      ASSERT_TRUE(line.has_value()) << "the sender went silent; its log ends with:\n"
                                    << file_tail(store_path("peer.log"));
      if (*line == "done") break;
      if (++acknowledged == run.kill_after) break;
    }
    if (run.kill_after == 0) {
      EXPECT_TRUE(outbox_empties("a.db"));
    }
    sender->kill_now();
  }

  const auto acknowledged = file_lines(store_path(record));
  const auto last = acknowledged.empty() ? std::string() : acknowledged.back();
  EXPECT_EQ(last, "c30");
  ASSERT_TRUE(receiver_.wait([&] { return std::find(receiver_.texts.begin(), receiver_.texts.end(), last) !=
                                          receiver_.texts.end(); }));
  std::lock_guard lock(receiver_.mutex);
  const std::multiset<std::string> arrived(receiver_.texts.begin(), receiver_.texts.end());
  for (const auto& text : acknowledged) EXPECT_EQ(arrived.count(text), 1u) << text;
  EXPECT_EQ(std::set<std::string>(arrived.begin(), arrived.end()).size(), arrived.size()) << "a message arrived twice";
  std::vector<std::uint64_t> sequences(receiver_.sequences.size());
  std::iota(sequences.begin(), sequences.end(), 1);
  EXPECT_EQ(receiver_.sequences, sequences);
}

}  // namespace
}  // namespace vumo::interface::testing
