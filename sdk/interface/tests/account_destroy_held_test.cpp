// Destroy does not wait for a log callback held on one of the account's threads: a C application
// of vumo.h alone (account_destroy_held_program.c) holds on_log on the relay connection's
// network thread or event thread, on a worker or on a conversation's delivery, and destroys
// its account meanwhile.
// Destroy returns within a bound, with STATUS_OK; once the callback is let go, the account
// does nothing more (no log line, no message), its hold on the store is released and the
// program ends with its own status. The next account on the store then gets every message the
// destroyed one did not, once and in order.
//
// VUMO_EXIT_ROUNDS sets how many times each thread is tried (5 by default), for a stress run.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "account_exit_support.hpp"
#include "account_still_support.hpp"

namespace vumo::interface::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Destroy's bound: "about a second" with room for a loaded machine. Not scaled: a sanitizer
// slows the work destroy does, not the waits that bound it.
constexpr auto kDestroyBound = 3s;
// From the callback's return to the store's release: the held thread lets go of it at once.
constexpr auto kReleaseBound = vumo::test::scaled(2s);

// The program's lines "<word> <ns> [rest]", by word: the time (CLOCK_MONOTONIC, the test's
// steady clock too) and the rest.
struct Stamped {
  Clock::time_point at;
  std::string rest;
};

std::map<std::string, Stamped> stamped_lines(const std::vector<std::string>& lines) {
  std::map<std::string, Stamped> found;
  for (const auto& line : lines) {
    std::istringstream fields(line);
    std::string word;
    long long nanoseconds = 0;
    if (!(fields >> word >> nanoseconds)) continue;
    std::string rest;
    std::getline(fields >> std::ws, rest);
    found.emplace(word, Stamped{Clock::time_point(std::chrono::nanoseconds(nanoseconds)), rest});
  }
  return found;
}

std::string millis(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

// A thread of the account, met by a line that only that kind of thread writes.
struct HeldThread {
  const char* name;
  const char* line;
};

void PrintTo(const HeldThread& thread, std::ostream* out) { *out << thread.name; }

class DestroyWithOnLogHeld : public StillHolds, public ::testing::WithParamInterface<HeldThread> {
 protected:
  void SetUp() override {
    StillHolds::SetUp();
    sender_account_ = connected("a.db", sender_);
    vumo_account* holder = connected("b.db", receiver_);
    group_ = group_key(conversation(sender_account_, sender_, holder, receiver_));
    release(holder);
    ASSERT_NE(group_, nullptr);
  }

  // Every line the program prints, until it ends (killed past the patience).
  std::vector<std::string> run_program(const std::string& first, const std::string& second, std::optional<int>& status) {
    Peer program(VUMO_DESTROY_HELD_PROGRAM,
                 {store_path("b.db"), rpc_endpoint(), object_endpoint(), relay_endpoint(), GetParam().line},
                 {"VUMO_EXIT_STORE_KEY=" + hex_of(store_key_)}, store_path("program.log"));
    std::vector<std::string> lines;
    const auto until = Clock::now() + kPatience;
    // Once connected the program waits for a message; armed, the next one meets the
    // delivery's line (and maybe the relay thread's).
    std::map<std::string, const std::string*> answers{{"connected", &first}, {"armed", &second}};
    while (Clock::now() < until) {
      if ((status = program.wait_for_end(0ms))) break;
      const auto line = program.next_line(20ms);
      if (!line) continue;
      lines.push_back(*line);
      if (auto answer = answers.find(*line); answer != answers.end()) {
        EXPECT_EQ(send_chat_text(sender_account_, group_.get(), *answer->second), STATUS_OK);
        answers.erase(answer);
      }
    }
    while (const auto line = program.next_line(0ms)) lines.push_back(*line);
    if (!status) program.kill_now();
    return lines;
  }

  vumo_account* sender_account_ = nullptr;
  OwnedKey group_;
  // The next accounts' records: they outlive every account, which the fixture ends last.
  std::deque<Side> nexts_;
};

TEST_P(DestroyWithOnLogHeld, ReturnsPromptlyAndTheAccountDoesNothingOnceTheCallbackReturns) {
  const std::string log = store_path("program.log");
  for (int round = 1; round <= rounds(5); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string first = "r" + std::to_string(round) + "-1", second = "r" + std::to_string(round) + "-2";
    std::optional<int> status;
    const auto lines = run_program(first, second, status);
    ASSERT_TRUE(status.has_value()) << "the program did not end; its log: " << file_tail(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status_text(*status) << "; its log: " << file_tail(log);
    const auto stamps = stamped_lines(lines);
    for (const char* word : {"held", "destroying", "destroyed", "returned", "released"}) {
      ASSERT_TRUE(stamps.contains(word)) << "no \"" << word << "\" line; its log: " << file_tail(log);
    }
    const auto took = stamps.at("destroyed").at - stamps.at("destroying").at;
    std::printf("destroy with on_log held on the %s thread: %s\n", GetParam().name, millis(took).c_str());
    EXPECT_LE(took, kDestroyBound) << "destroy took " << millis(took);
    EXPECT_EQ(stamps.at("destroyed").rest, vumo_status_message(STATUS_OK));
    const auto let_go = stamps.at("released").at - stamps.at("returned").at;
    EXPECT_LE(let_go, kReleaseBound) << "the store was released " << millis(let_go) << " after the callback returned";
    EXPECT_TRUE(std::ranges::find(lines, "after 0 0") != lines.end())
        << "log lines or messages of the account after destroy had returned; its log: " << file_tail(log);

    // Got by the program, or left for the next account: nothing lost, nothing twice.
    std::vector<std::string> got;
    for (const auto& line : lines) {
      if (line.starts_with("got ")) got.push_back(line.substr(4));
    }
    EXPECT_TRUE(opens_with_key("b.db"));
    Side& next = nexts_.emplace_back();
    vumo_account* taken = nullptr;
    ASSERT_EQ(configure_another("b.db", next, &taken), STATUS_OK);
    ASSERT_TRUE(next.wait([&] { return next.connects >= 1; }));
    const std::string marker = "end-" + std::to_string(round);
    ASSERT_EQ(send_chat_text(sender_account_, group_.get(), marker), STATUS_OK);
    ASSERT_TRUE(next.wait([&] { return std::ranges::find(next.texts, marker) != next.texts.end(); }))
        << marker << " never reached the next account";
    {
      std::lock_guard lock(next.mutex);
      got.insert(got.end(), next.texts.begin(), next.texts.end());
    }
    EXPECT_EQ(got, (std::vector<std::string>{first, second, marker}));
    release(taken);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Threads, DestroyWithOnLogHeld,
    ::testing::Values(
        // The relay connection's network thread, as it reads a frame.
        HeldThread{"Relay", "socket received binary"},
        // The relay connection's event thread, inside the store transaction that stores a
        // message it received.
        HeldThread{"Event", "received_sequence: "},
        // The account's worker, as it hands the inbox open to the relay connection.
        HeldThread{"Worker", "socket: submitting open event"},
        // A conversation's delivery, inside the store transaction that fetches its next message.
        HeldThread{"Delivery", "inbox: got next message ("}),
    [](const ::testing::TestParamInfo<HeldThread>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vumo::interface::testing
