// Delivery where a message could be lost outside the relay connection itself: a receiver that
// crashes while messages wait behind a slow callback, an accept that comes long after the
// peer started writing to the group, and a relay that loses events while the receiver is away.
// Message times are set by freezing the process's network clock, never by waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/subscription_metrics.hpp"
#include "e2e_devnet.hpp"
#include "encoding/hex.hpp"

namespace {

using namespace e2e_devnet;
using account::Account;
namespace ntp = vumo::core::time::ntp;
namespace ws = vumo::core::transport::websocket;

// Holds the network clock `back` in the past for the life of the object.
class ClockSetBack {
 public:
  explicit ClockSetBack(std::chrono::seconds back) : at_(ntp::network_now() - back) { ntp::testing::freeze(at_); }
  ~ClockSetBack() { ntp::testing::freeze(std::nullopt); }
  ClockSetBack(const ClockSetBack&) = delete;
  ClockSetBack& operator=(const ClockSetBack&) = delete;
  std::int64_t seconds() const { return ntp::unix_seconds(at_); }

 private:
  ntp::NetworkTime at_;
};

template <class Predicate>
void wait_until(const std::string& what, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("gave up waiting for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The lines that skipped a gap, of those logged since `mark`.
std::size_t skip_lines_since(std::size_t mark) {
  const auto lines = log_recorder().since(mark);
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("inbox: skipping messages that never arrived");
  }));
}

// True once no replayed message of `recipient` is being handled at `owner` (none counts too).
bool replay_handled(Account& owner, const Bytes& recipient) {
  auto inbox = owner.parts().inbox;
  std::lock_guard lock(inbox->mutex);
  const auto replay = inbox->replays.find(recipient);
  return replay == inbox->replays.end() || replay->second.handling == 0;
}

// The upkeep task of an account coming back, on a clock of the test's own. A round is let run
// and waited for as a whole, and the test looks at the state it needs after each one: no
// count of clock moves stands in for it.
struct UpkeepRounds {
  UpkeepRounds() {
    options.timer = timer;
    options.gap_window = std::chrono::seconds(60);
    options.check_interval = std::chrono::seconds(5);
  }

  // Moves the clock one check interval on once the task sleeps, and returns when that round
  // is over (the task sleeps again).
  void one() {
    const auto sleeping = [&] {
      if (!timer->wait_for_sleep([](ws::Timer::Duration left) { return left > ws::Timer::Duration::zero(); })) {
        throw std::runtime_error("the upkeep task does not sleep");
      }
    };
    sleeping();
    timer->advance(options.check_interval);
    sleeping();
  }
  void run(int count) {
    for (int i = 0; i < count; ++i) one();
  }
  // Runs rounds until `done` holds after one of them, at most `limit` of them.
  template <class Done>
  void until(const std::string& what, Done done, int limit) {
    for (int ran = 0; !done(); ++ran) {
      if (ran == limit) throw std::runtime_error("gave up after " + std::to_string(limit) + " upkeep rounds waiting for " + what);
      one();
    }
  }
  // A bound on the rounds a test waits for what comes within one gap window.
  int round_limit() const { return static_cast<int>(3 * (options.gap_window / options.check_interval)); }
  ws::Timer::Duration now() const { return timer->now(); }

  std::shared_ptr<ws::ManualTimer> timer = std::make_shared<ws::ManualTimer>();
  account::UpkeepOptions options;
};

std::int64_t stored_offset(Account& owner, const Bytes& inbox) {
  return vumo::core::account::testing::count(
      *owner.storage()->load(), "SELECT offset FROM subscriptions WHERE to_address = "
                                "(SELECT id FROM addresses WHERE address = x'" +
                                    vumo::core::encoding::hex_encode(inbox) + "');");
}

// The store files of `from` copied under the name `to`, as a crash would leave them.
void copy_store(const Devnet& devnet, const std::string& from, const std::string& to) {
  for (const auto& entry : std::filesystem::directory_iterator(devnet.directory())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(from, 0) != 0) continue;
    std::filesystem::copy_file(entry.path(), devnet.directory() / (to + name.substr(from.size())));
  }
}

// B's callback for m1 stalls while m2 and m3 arrive and its socket goes on receiving other
// events; the metrics pass then runs and B crashes (its store as it was, nothing of its
// memory). B started again on that store still receives m2 and m3.
TEST(Recovery, MessagesWaitingBehindASlowCallbackAreReplayedAfterACrash) {
  Devnet devnet("slow_callback");
  std::mutex gate;
  std::condition_variable gate_changed;
  bool stalled = false, released = false;
  Observed seen_a, seen_b, seen_restarted;
  seen_b.on_message = [&](const account::ReceivedMessage& received) {
    if (chat_text(received.content) != "m1") return;
    std::unique_lock lock(gate);
    stalled = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [&] { return released; });
  };
  auto release = [&] {
    std::lock_guard lock(gate);
    released = true;
    gate_changed.notify_all();
  };
  Account a, b;
  struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  } release_on_exit{release};
  devnet.configure(a, "a.db", seen_a, vumo::core::log::Level::Info);
  devnet.configure(b, "b.db", seen_b, vumo::core::log::Level::Info);
  const auto conversation = connect_accounts(a, seen_a, b, seen_b);

  std::int64_t sent_at = 0;
  {
    const ClockSetBack past(std::chrono::seconds(20));
    sent_at = past.seconds();
    send_chat(a, conversation.group, "m1");
    {
      std::unique_lock lock(gate);
      ASSERT_TRUE(gate_changed.wait_for(lock, kPatience, [&] { return stalled; }));
    }
    seen_a.wait_acknowledged({send_chat(a, conversation.group, "m2"), send_chat(a, conversation.group, "m3")});
    auto inbox = b.parts().inbox;
    wait_until("m2 and m3 at B", [&] {
      std::lock_guard lock(inbox->mutex);
      const auto waiting = inbox->unstored.find(conversation.group);
      return waiting != inbox->unstored.end() && waiting->second.size() == 2;
    });
  }
  // Events of another inbox move B's last event time on; the group stays idle.
  open_inbox(b);
  ASSERT_GE(b.websocket()->load()->last_event(), sent_at + 15);
  ASSERT_TRUE(account::update_subscription_metrics(*b.websocket(), *b.storage(), *b.parts().inbox));
  const std::int64_t offset = stored_offset(b, conversation.group);
  EXPECT_GT(offset, 0);
  EXPECT_LE(offset, sent_at);

  copy_store(devnet, "b.db", "crashed.db");
  release();
  ASSERT_TRUE(b.shutdown());

  Account restarted;
  devnet.configure(restarted, "crashed.db", seen_restarted, vumo::core::log::Level::Info);
  seen_restarted.wait("m2 and m3", [&] { return seen_restarted.messages.size() >= 3; });
  // m1 was handed out but not retired when B crashed: it comes once more, first.
  EXPECT_EQ(seen_restarted.texts(), (std::vector<std::string>{"m1", "m2", "m3"}));
}

// The peer establishes the group and writes to it; the requester accepts the welcome 8 s, or
// a minute, later and still receives every message, in order.
TEST(Recovery, ALateAcceptReceivesWhatThePeerSentBeforeIt) {
  Devnet devnet("late_accept");
  for (const auto lateness : {std::chrono::seconds(8), std::chrono::seconds(60)}) {
    SCOPED_TRACE(std::to_string(lateness.count()) + " s late");
    const std::string name = std::to_string(lateness.count());
    Observed seen_requester, seen_peer;
    Account requester, peer;
    devnet.configure(requester, "requester_" + name + ".db", seen_requester, vumo::core::log::Level::Info);
    devnet.configure(peer, "peer_" + name + ".db", seen_peer, vumo::core::log::Level::Info);
    const Bytes requester_inbox = open_inbox(requester);
    const Bytes peer_inbox = open_inbox(peer);

    account::Welcome welcome;
    {
      const ClockSetBack past(lateness);
      await_operation<void>("connection negotiate", [&](account::Completion<void> done) {
        account::Account::connection_negotiate(requester.parts(), requester_inbox, peer_inbox, 0, std::move(done));
      });
      account::KeyPackage key_package;
      seen_peer.wait("the key package", [&] {
        if (seen_peer.key_packages.empty()) return false;
        key_package = seen_peer.key_packages.front();
        return true;
      });
      const Bytes group = await_operation<Bytes>("connection establish", [&](account::Completion<Bytes> done) {
        account::Account::connection_establish(peer.parts(), peer_inbox, key_package, std::move(done));
      });
      seen_requester.wait("the welcome", [&] {
        if (seen_requester.welcomes.empty()) return false;
        welcome = seen_requester.welcomes.front();
        return true;
      });
      seen_peer.wait_acknowledged({send_chat(peer, group, "one"), send_chat(peer, group, "two"),
                                   send_chat(peer, group, "three")});
    }
    await_operation<Bytes>("connection accept", [&](account::Completion<Bytes> done) {
      account::Account::connection_accept(requester.parts(), requester_inbox, welcome, std::move(done));
    });
    seen_requester.wait("every message", [&] { return seen_requester.messages.size() >= 3; });
    EXPECT_EQ(seen_requester.texts(), (std::vector<std::string>{"one", "two", "three"}));
  }
}

// While B is away the relay restarts and loses 20 events it had acknowledged to A. When B
// is back, the 20 sent after the restart wait behind the gap; once the gap window has passed
// on B's connection they come out in order, with the loss named in a warn line.
TEST(Recovery, EventsTheRelayLostWhileTheReceiverWasAwayDoNotStopLaterMessages) {
  Devnet devnet("relay_lost_events");
  Observed seen_a, seen_b, seen_back;
  Account a, b, back;
  devnet.configure(a, "a.db", seen_a, vumo::core::log::Level::Info);
  devnet.configure(b, "b.db", seen_b, vumo::core::log::Level::Info);
  const auto conversation = connect_accounts(a, seen_a, b, seen_b);
  send_chat(a, conversation.group, "before");
  seen_b.wait("the first message", [&] { return seen_b.messages.size() == 1; });
  const std::uint64_t before = seen_b.messages.front().sequence;
  ASSERT_TRUE(b.shutdown());

  auto send_twenty = [&](const std::string& prefix) {
    std::vector<Bytes> references;
    std::vector<std::string> texts;
    for (int i = 1; i <= 20; ++i) {
      texts.push_back(prefix + " " + std::to_string(i));
      references.push_back(send_chat(a, conversation.group, texts.back()));
    }
    seen_a.wait_acknowledged(references);
    return texts;
  };
  send_twenty("lost");
  const int connects = [&] {
    std::lock_guard lock(seen_a.mutex);
    return seen_a.connects;
  }();
  devnet.relay().restart_forgetting_messages();
  seen_a.wait("A's reconnect", [&] { return seen_a.connects > connects; });
  const auto kept = send_twenty("kept");

  UpkeepRounds upkeep;
  const std::size_t log_mark = log_recorder().size();
  devnet.configure(back, "b.db", seen_back, vumo::core::log::Level::Info, upkeep.options);
  wait_until("the replayed messages stored and handled", [&] {
    return vumo::core::account::testing::count(*back.storage()->load(), "SELECT count(*) FROM inbox;") == 20 &&
           replay_handled(back, conversation.group);
  });
  EXPECT_EQ(seen_back.message_count(), 0u) << "held behind the gap";

  // The first round sees the gap and the replay that has just ended; the gap is skipped one
  // window later, not before, and not later than the round that comes due.
  upkeep.one();
  const auto first_seen = upkeep.now();
  upkeep.until("the gap skipped", [&] { return skip_lines_since(log_mark) > 0; }, upkeep.round_limit());
  EXPECT_EQ(upkeep.now() - first_seen, ws::Timer::Duration(upkeep.options.gap_window));
  seen_back.wait("the messages after the gap", [&] { return seen_back.messages.size() >= kept.size(); });
  EXPECT_EQ(seen_back.texts(), kept);

  const std::string skipped = "inbox: skipping messages that never arrived from " +
                              vumo::core::encoding::hex_encode(conversation.requester_inbox) + " to " +
                              vumo::core::encoding::hex_encode(conversation.group) + ": sequence " +
                              std::to_string(before + 1) + " to " + std::to_string(before + 20);
  const auto lines = log_recorder().since(log_mark);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), skipped), 1) << skipped;
}


// Of `seen`'s messages, those to `group`; with `seen`'s lock held (as in its waits).
std::size_t messages_to(const Observed& seen, const Bytes& group) {
  return static_cast<std::size_t>(std::count_if(seen.messages.begin(), seen.messages.end(),
                                                [&](const account::ReceivedMessage& m) { return m.recipient == group; }));
}

// While B is away the relay loses a message A sent it, so A's later ones wait at B behind a
// gap. C, whose clock is an hour behind, writes to B in their own group every 20 s of B's
// upkeep clock: that live traffic of another conversation, back-dated as it is, does not
// hold A's gap open, which is skipped one window after it was first seen.
TEST(Recovery, APeerWithAClockBehindDoesNotHoldAnotherConversationsGapOpen) {
  Devnet devnet("clock_behind");
  Observed seen_a, seen_b, seen_c, seen_back;
  Account a, b, c, back;
  devnet.configure(a, "a.db", seen_a, vumo::core::log::Level::Info);
  devnet.configure(b, "b.db", seen_b, vumo::core::log::Level::Info);
  devnet.configure(c, "c.db", seen_c, vumo::core::log::Level::Info);
  const auto with_a = connect_accounts(a, seen_a, b, seen_b);
  const auto with_c = connect_accounts(c, seen_c, b, seen_b);
  send_chat(a, with_a.group, "before");
  seen_b.wait("A's first message", [&] { return messages_to(seen_b, with_a.group) == 1; });
  ASSERT_TRUE(b.shutdown());

  seen_a.wait_acknowledged({send_chat(a, with_a.group, "lost")});
  const auto connects = [](Observed& seen) {
    std::lock_guard lock(seen.mutex);
    return seen.connects;
  };
  const int a_connects = connects(seen_a);
  const int c_connects = connects(seen_c);
  devnet.relay().restart_forgetting_messages();
  seen_a.wait("A's reconnect", [&] { return seen_a.connects > a_connects; });
  seen_c.wait("C's reconnect", [&] { return seen_c.connects > c_connects; });
  const std::vector<std::string> kept{"kept 1", "kept 2"};
  seen_a.wait_acknowledged({send_chat(a, with_a.group, kept[0]), send_chat(a, with_a.group, kept[1])});

  UpkeepRounds upkeep;
  const std::size_t log_mark = log_recorder().size();
  devnet.configure(back, "b.db", seen_back, vumo::core::log::Level::Info, upkeep.options);
  wait_until("A's replayed messages stored and handled", [&] {
    return vumo::core::account::testing::count(*back.storage()->load(), "SELECT count(*) FROM inbox;") == 2 &&
           replay_handled(back, with_a.group);
  });
  std::optional<ws::Timer::Duration> first_seen, skipped_at;
  const auto round = [&] {
    upkeep.one();
    if (!first_seen) first_seen = upkeep.now();
    if (!skipped_at && skip_lines_since(log_mark) > 0) skipped_at = upkeep.now();
  };

  // Four of C's messages, 20 s apart, span more than A's gap window.
  for (std::size_t sent = 1; sent <= 4; ++sent) {
    {
      const ClockSetBack behind(std::chrono::hours(1));
      send_chat(c, with_c.group, "from an hour ago");
      seen_back.wait("C's message", [&] { return messages_to(seen_back, with_c.group) == sent; });
    }
    for (int i = 0; i < 4; ++i) round();
  }
  upkeep.until("A's gap skipped", [&] {
    if (!skipped_at && skip_lines_since(log_mark) > 0) skipped_at = upkeep.now();
    return skipped_at.has_value();
  }, upkeep.round_limit());
  EXPECT_EQ(*skipped_at - *first_seen, ws::Timer::Duration(upkeep.options.gap_window)) << "one window after it was seen";
  seen_back.wait("A's messages after the gap", [&] { return messages_to(seen_back, with_a.group) >= kept.size(); });
  std::vector<std::string> from_a;
  for (const auto& text : seen_back.texts()) {
    if (text.starts_with("kept")) from_a.push_back(text);
  }
  EXPECT_EQ(from_a, kept);
}

}  // namespace

namespace {

// B is away while A writes `count` messages to their group; the relay stores them in
// `stored_order` (indices into the sending order). B then comes back with a manual upkeep
// clock, the relay replaying the group's stored messages one at a time as the test releases
// them.
struct SlowReplay {
  explicit SlowReplay(const std::string& name) : devnet(name) {}

  void start(std::size_t count, const std::vector<std::size_t>& stored_order) {
    devnet.configure(a, "a.db", seen_a, vumo::core::log::Level::Info);
    devnet.configure(b, "b.db", seen_b, vumo::core::log::Level::Info);
    conversation = connect_accounts(a, seen_a, b, seen_b);
    if (!b.shutdown()) throw std::runtime_error("B did not shut down");

    devnet.relay().hold_messages(conversation.group);
    std::vector<Bytes> references;
    for (std::size_t i = 1; i <= count; ++i) {
      texts.push_back("m" + std::to_string(i));
      references.push_back(send_chat(a, conversation.group, texts.back()));
    }
    seen_a.wait_acknowledged(references);
    if (!devnet.relay().release_held_messages(conversation.group, stored_order)) {
      throw std::runtime_error("the held messages were not released");
    }
    devnet.relay().pace_replays(conversation.group);
    devnet.configure(back, "b.db", seen_back, vumo::core::log::Level::Info, upkeep.options);
    wait_until("the replay queued", [&] { return devnet.relay().paced_replay_count() > 0; });
    log_mark = log_recorder().size();
    upkeep.one();  // the upkeep sees the new connection
  }

  // Sends the next replayed message and waits until B's inbox has handled it.
  void release_one() {
    auto inbox = back.parts().inbox;
    const auto handled = [&] {
      std::lock_guard lock(inbox->mutex);
      // Counts the start and the end of each one's handling.
      const auto replay = inbox->replays.find(conversation.group);
      return replay == inbox->replays.end() ? std::uint64_t{0} : replay->second.handled;
    };
    const std::uint64_t before = handled();
    if (devnet.relay().release_replayed(1) != 1) throw std::runtime_error("no replayed message left");
    wait_until("the replayed message handled at B", [&] { return handled() >= before + 2; });
  }

  std::size_t skip_lines() { return skip_lines_since(log_mark); }

  Devnet devnet;
  Observed seen_a, seen_b, seen_back;
  Account a, b, back;
  Conversation conversation;
  std::vector<std::string> texts;
  UpkeepRounds upkeep;
  std::size_t log_mark = 0;
};

// The replay brings m1, m3 to m6, and m2 last, 25 s of the account's clock apart: the gap
// before m3 waits far longer than the gap window, yet only while the replay still goes on,
// so m2 fills it and all six come out in order.
TEST(Recovery, AReplayLongerThanTheGapWindowSkipsNoGapItFills) {
  SlowReplay replay("slow_replay");
  replay.start(6, {0, 2, 3, 4, 5, 1});
  while (replay.devnet.relay().paced_replay_count() > 0) {
    replay.release_one();
    replay.upkeep.run(5);
  }
  replay.seen_back.wait("all six", [&] { return replay.seen_back.messages.size() >= replay.texts.size(); });
  EXPECT_EQ(replay.seen_back.texts(), replay.texts);
  EXPECT_EQ(replay.skip_lines(), 0u);
}

// The replay brings m1, m3 and m4 and then nothing for longer than the gap window: the gap
// is skipped. m2, coming after all, reaches the application then, once: not again from the
// replay after a reconnect, nor after the message that follows it.
TEST(Recovery, AMessageArrivingAfterItsGapWasSkippedIsDeliveredOnce) {
  SlowReplay replay("late_after_skip");
  replay.start(4, {0, 2, 3, 1});
  // What B wrote to the group itself comes first; m2 is left.
  while (replay.devnet.relay().paced_replay_count() > 1) replay.release_one();
  replay.seen_back.wait("m1", [&] { return replay.seen_back.messages.size() == 1; });
  wait_until("m3 and m4 stored", [&] {
    return vumo::core::account::testing::count(*replay.back.storage()->load(), "SELECT count(*) FROM inbox;") == 2;
  });
  replay.upkeep.one();  // the last of the replay's progress is seen: the window starts
  const auto window_start = replay.upkeep.now();
  replay.upkeep.until("the gap skipped", [&] { return replay.skip_lines() > 0; }, replay.upkeep.round_limit());
  EXPECT_EQ(replay.upkeep.now() - window_start, ws::Timer::Duration(replay.upkeep.options.gap_window));
  replay.seen_back.wait("m3 and m4", [&] { return replay.seen_back.messages.size() >= 3; });
  EXPECT_EQ(replay.skip_lines(), 1u);

  replay.release_one();
  replay.seen_back.wait("m2", [&] { return replay.seen_back.messages.size() >= 4; });
  EXPECT_EQ(replay.seen_back.texts(), (std::vector<std::string>{"m1", "m3", "m4", "m2"}));
  const std::uint64_t late_sequence = [&] {
    std::lock_guard lock(replay.seen_back.mutex);
    return replay.seen_back.messages[3].sequence;
  }();
  EXPECT_EQ(log_recorder().count("inbox: message from " +
                                 vumo::core::encoding::hex_encode(replay.conversation.requester_inbox) + " to " +
                                 vumo::core::encoding::hex_encode(replay.conversation.group) + " sequence " +
                                 std::to_string(late_sequence) + " arrived after its gap was skipped, delivering it"),
            1u);

  // Everything is replayed once more after a relay restart, ahead of a new message.
  replay.devnet.relay().pace_replays(std::nullopt);
  const int connects = [&] {
    std::lock_guard lock(replay.seen_back.mutex);
    return replay.seen_back.connects;
  }();
  replay.devnet.relay().restart();
  replay.seen_back.wait("B's reconnect", [&] { return replay.seen_back.connects > connects; });
  replay.seen_a.wait_acknowledged({send_chat(replay.a, replay.conversation.group, "m5")});
  replay.seen_back.wait("m5", [&] { return replay.seen_back.messages.size() >= 5; });
  EXPECT_EQ(replay.seen_back.texts(), (std::vector<std::string>{"m1", "m3", "m4", "m2", "m5"}));
}

}  // namespace
