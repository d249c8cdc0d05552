// A process that exits while the library still has work in hand ends with the status it was
// given, never a signal, and loses nothing: a C application (account_exit_program.c) holds its
// first message in on_message with a second stored behind it, then lets the callback go and
// exits at once, in each of the ways an application ends. Its store then opens with its key, and
// the next account on it gets every message the ended one did not retire, in order.
//
// VUMO_EXIT_ROUNDS sets how many times each way is tried (3 by default), for a stress run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "account_exit_support.hpp"
#include "account_still_support.hpp"

namespace vumo::interface::testing {
namespace {

struct Way {
  const char* name;
  int signal;  // what the program waits for before it lets the callback go
  // The held message is never retired: the callback exits the process from inside.
  bool held_comes_again;
};

class ExitWithWorkInHand : public StillHolds, public ::testing::WithParamInterface<Way> {
 protected:
  // The application's process on `store`, connected to the relay.
  std::unique_ptr<Peer> start_program(const std::string& store) {
    auto program = std::make_unique<Peer>(
        VUMO_EXIT_PROGRAM,
        std::vector<std::string>{store_path(store), rpc_endpoint(), object_endpoint(), relay_endpoint(), GetParam().name},
        std::vector<std::string>{"VUMO_EXIT_STORE_KEY=" + hex_of(store_key_)}, store_path("program.log"));
    const auto connected = program->next_line(kPatience);
    EXPECT_EQ(connected, std::optional<std::string>("connected")) << file_tail(store_path("program.log"));
    return program;
  }

  // The next accounts' records: they outlive every account, which the fixture ends last.
  std::deque<Side> nexts_;
};

TEST_P(ExitWithWorkInHand, EndsWithItsOwnStatusAndTheNextAccountGetsWhatWasNotRetired) {
  const Way way = GetParam();
  vumo_account* sender = connected("a.db", sender_);
  vumo_account* holder = connected("b.db", receiver_);
  const OwnedKey group = group_key(conversation(sender, sender_, holder, receiver_));
  ASSERT_NE(group, nullptr);
  release(holder);

  for (int round = 1; round <= rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string m1 = "m1-" + std::to_string(round), m2 = "m2-" + std::to_string(round),
                      m3 = "m3-" + std::to_string(round);
    auto program = start_program("b.db");
    ASSERT_EQ(send_chat_text(sender, group.get(), m1), STATUS_OK);
    const auto holding = program->next_line(kPatience);
    ASSERT_TRUE(holding && holding->starts_with("holding ")) << file_tail(store_path("program.log"));
    // m2 stored behind the held m1: what the ending process may still be working on.
    ASSERT_EQ(send_chat_text(sender, group.get(), m2), STATUS_OK);
    const auto stored_deadline = std::chrono::steady_clock::now() + kPatience;
    while (inbox_rows(store_path("b.db"), store_key_).size() < 2 && std::chrono::steady_clock::now() < stored_deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(inbox_rows(store_path("b.db"), store_key_).size(), 2u) << "m2 never stored behind m1";

    ASSERT_TRUE(program->signal(way.signal));
    const auto status = program->wait_for_end(vumo::test::scaled(10s));
    ASSERT_TRUE(status.has_value()) << "the program did not end: " << file_tail(store_path("program.log"));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << status_text(*status) << "; its log: " << file_tail(store_path("program.log"));
    bool program_got_m2 = false;
    while (const auto line = program->next_line(0ms)) program_got_m2 = program_got_m2 || *line == "got " + m2;
    program.reset();

    EXPECT_TRUE(opens_with_key("b.db"));
    Side& next = nexts_.emplace_back();
    vumo_account* taken = nullptr;
    ASSERT_EQ(configure_another("b.db", next, &taken), STATUS_OK);
    ASSERT_TRUE(next.wait([&] { return next.connects >= 1; }));
    ASSERT_EQ(send_chat_text(sender, group.get(), m3), STATUS_OK);
    ASSERT_TRUE(next.wait([&] { return std::ranges::find(next.texts, m3) != next.texts.end(); }))
        << m3 << " never reached the next account";
    std::vector<std::string> expected;
    if (way.held_comes_again) expected.push_back(m1);
    // Handed to the ended program and retired there, or left stored for the next account; an
    // event handed out but not yet retired comes again.
    std::vector<std::string> got;
    {
      std::lock_guard lock(next.mutex);
      got = next.texts;
    }
    if (!program_got_m2 || (got.size() > expected.size() && got[expected.size()] == m2)) expected.push_back(m2);
    expected.push_back(m3);
    EXPECT_EQ(got, expected) << "the program got m2: " << program_got_m2;
    release(taken);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitWithWorkInHand,
                         ::testing::Values(Way{"destroy", SIGUSR1, false}, Way{"exit", SIGUSR1, false},
                                           Way{"terminate", SIGTERM, false}, Way{"inside", SIGUSR1, true}),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vumo::interface::testing
