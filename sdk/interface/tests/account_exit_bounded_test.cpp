// A process that exits while its own code stands in the library's way still ends with the
// status it was given, never a signal, within a bound, and loses nothing. C applications of
// vumo.h alone, with messages streaming to them from the test's sender:
// - account_exit_log_program.c, one account logging at debug: its fatal path holds the logger
//   mutex that on_log takes while it exits; or on_log blocks one of the library's threads for
//   good before main exits; or on_log itself calls exit on one of them;
// - account_exit_accounts_program.c: eight accounts never destroyed when main returns, with
//   their network stopped (gone, or silent), or with messages streaming to each.
// Each program prints the CLOCK_MONOTONIC time right before it exits or returns; the test's
// steady clock is the same clock, so the time to the end is measured from there, not from the
// program's start. Afterwards every store opens with its key, and the next account on it gets
// whatever the program did not, in order, and nothing whose callback had returned.
//
// VUMO_EXIT_ROUNDS sets how many times each case is tried (3 by default), for a stress run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account_exit_support.hpp"
#include "account_still_support.hpp"

namespace vumo::interface::testing {
namespace {

std::string listed(const std::vector<std::string>& texts) {
  std::string made;
  for (const auto& text : texts) made += (made.empty() ? "" : " ") + text;
  return "[" + made + "]";
}

// One conversation as the ended program and then the next account on its store got it,
// against every text sent (the closing marker last): each once and in order. Only the
// program's last one, when `last_may_come_again`, may come again, once, as the next account's
// first: an event handed out but never retired.
::testing::AssertionResult each_once_in_order(const std::vector<std::string>& sent,
                                              const std::vector<std::string>& program_got,
                                              const std::vector<std::string>& next_got, bool last_may_come_again) {
  std::vector<std::string> together = program_got;
  const bool again = last_may_come_again && !program_got.empty() && !next_got.empty() &&
                     next_got.front() == program_got.back();
  together.insert(together.end(), next_got.begin() + (again ? 1 : 0), next_got.end());
  if (together == sent) return ::testing::AssertionSuccess();
  std::size_t first = 0;
  while (first < together.size() && first < sent.size() && together[first] == sent[first]) ++first;
  return ::testing::AssertionFailure() << "they part at position " << first << " of " << sent.size()
                                       << " sent\n  sent:               " << listed(sent)
                                       << "\n  the program got:    " << listed(program_got)
                                       << "\n  the next account got: " << listed(next_got);
}

// Chat texts "<prefix><group>-<n>" from the sender to each of `groups` in turn, a round of them
// every few milliseconds, on a thread of the test's own until stopped or `most` rounds sent:
// traffic for a program while it ends.
class Stream {
 public:
  Stream(vumo_account* sender, std::vector<const vumo_signing_public_key*> groups, std::string prefix, int most)
      : sent_(groups.size()), thread_([=, this] { run(sender, groups, prefix, most); }) {}
  ~Stream() { stop(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Stops it: what each group was sent, in order.
  std::vector<std::vector<std::string>> stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(failures_, 0) << "sends that failed on a sound link";
    return sent_;
  }

 private:
  void run(vumo_account* sender, const std::vector<const vumo_signing_public_key*>& groups, const std::string& prefix,
           int most) {
    for (int n = 1; n <= most; ++n) {
      for (std::size_t group = 0; group < groups.size(); ++group) {
        std::string text = prefix + std::to_string(group) + "-" + std::to_string(n);
        const bool sent = send_chat_text(sender, groups[group], text) == STATUS_OK;
        std::lock_guard lock(mutex_);
        if (sent) {
          sent_[group].push_back(std::move(text));
        } else {
          ++failures_;
        }
      }
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, 5ms, [&] { return stopping_; })) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int failures_ = 0;
  std::vector<std::vector<std::string>> sent_;
  std::thread thread_;
};

class ExitBounded : public StillHolds {
 protected:
  // The sender on "a.db" and one conversation with an account on each of `stores`, which is
  // destroyed again so that a program can take the store: the groups' keys.
  std::vector<OwnedKey> conversations_with(const std::vector<std::string>& stores) {
    sender_account_ = connected("a.db", sender_);
    std::vector<OwnedKey> groups;
    for (const auto& store : stores) {
      {
        // Each conversation is accepted with the welcome that it brings.
        std::lock_guard lock(sender_.mutex);
        for (auto* welcome : sender_.welcomes) vumo_welcome_destroy(welcome);
        sender_.welcomes.clear();
      }
      Side& holder_seen = nexts_.emplace_back();
      vumo_account* holder = connected(store, holder_seen);
      groups.push_back(group_key(conversation(sender_account_, sender_, holder, holder_seen)));
      release(holder);
      EXPECT_NE(groups.back(), nullptr);
    }
    return groups;
  }

  std::unique_ptr<Peer> start(const std::string& program, const std::vector<std::string>& arguments) {
    return std::make_unique<Peer>(program, arguments,
                                  std::vector<std::string>{"VUMO_EXIT_STORE_KEY=" + hex_of(store_key_)},
                                  store_path("program.log"));
  }

  // Whether the program printed "connected" within the patience; the lines before it go to
  // `earlier`.
  ::testing::AssertionResult says_connected(Peer& program, std::vector<std::string>& earlier) {
    const auto until = Clock::now() + kPatience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      const auto line = left > 0ms ? program.next_line(left) : std::nullopt;
      if (!line) break;
      if (*line == "connected") return ::testing::AssertionSuccess();
      earlier.push_back(*line);
    }
    return ::testing::AssertionFailure() << "it never said \"connected\"; its log: "
                                         << file_tail(store_path("program.log"));
  }

  // The next account on each of `stores`, configured together: each group is sent `marker`,
  // and what each account got up to it, in order, is returned. The accounts are destroyed again.
  std::vector<std::vector<std::string>> next_accounts_get(const std::vector<std::string>& stores,
                                                         const std::vector<OwnedKey>& groups,
                                                         const std::string& marker) {
    std::vector<Side*> seen;
    std::vector<vumo_account*> taken;
    for (const auto& store : stores) {
      Side& next = nexts_.emplace_back();
      vumo_account* account = nullptr;
      EXPECT_EQ(configure_another(store, next, &account), STATUS_OK) << store;
      seen.push_back(&next);
      taken.push_back(account);
    }
    std::vector<std::vector<std::string>> got(stores.size());
    for (std::size_t i = 0; i < stores.size(); ++i) {
      if (taken[i] == nullptr) continue;
      EXPECT_TRUE(seen[i]->wait([&] { return seen[i]->connects >= 1; })) << stores[i] << " never connected";
      EXPECT_EQ(send_chat_text(sender_account_, groups[i].get(), marker), STATUS_OK);
    }
    for (std::size_t i = 0; i < stores.size(); ++i) {
      if (taken[i] == nullptr) continue;
      Side& next = *seen[i];
      EXPECT_TRUE(next.wait([&] { return std::ranges::find(next.texts, marker) != next.texts.end(); }))
          << marker << " never reached the next account on " << stores[i];
      std::lock_guard lock(next.mutex);
      got[i] = next.texts;
    }
    for (auto* account : taken) {
      if (account != nullptr) release(account);
    }
    return got;
  }

  vumo_account* sender_account_ = nullptr;
  // The records of the holders and the next accounts: they outlive every account, which the
  // fixture ends last.
  std::deque<Side> nexts_;
};

// The log callback in the way on one kind of the library's threads, met by a line that only
// that kind writes.
struct LibraryThread {
  const char* name;
  const char* line;
};

void PrintTo(const LibraryThread& thread, std::ostream* out) { *out << thread.name; }

const LibraryThread kLibraryThreads[] = {
    // The relay connection's network thread, as it reads a frame.
    {"Relay", "socket received binary"},
    // The account's worker, as it hands an inbox open to the relay connection.
    {"Worker", "socket: submitting open event"},
    // A conversation's delivery, as it fetches its next message and retires the one before.
    {"Delivery", "inbox: got next message ("},
    // The relay client's event thread, as it stores a message that has come in.
    {"Events", "inbox: message ("},
};

class OneAccountLogging : public ExitBounded {
 protected:
  void SetUp() override {
    ExitBounded::SetUp();
    groups_ = conversations_with({"b.db"});
  }

  // Rounds of the log program on "b.db" in `way`, messages streaming to it: each ends with
  // exit status `code` within `bound` of the exit, loses nothing, and hands the next account
  // no message whose on_message had returned.
  void exits_with(const std::string& way, const char* trigger, int code, Clock::duration bound) {
    ASSERT_TRUE(groups_.size() == 1 && groups_[0] != nullptr);
    for (int round = 1; round <= rounds(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<std::string> arguments{store_path("b.db"), rpc_endpoint(), object_endpoint(), relay_endpoint(), way};
      if (trigger != nullptr) arguments.emplace_back(trigger);
      auto program = start(VUMO_EXIT_LOG_PROGRAM, arguments);
      std::vector<std::string> earlier;
      ASSERT_TRUE(says_connected(*program, earlier));
      Stream stream(sender_account_, {groups_[0].get()}, "r" + std::to_string(round) + "-", 300);
      const Followed run = follow(*program, "exiting", bound, earlier);
      std::vector<std::string> sent = stream.stop()[0];
      ASSERT_NO_FATAL_FAILURE(expect_ended(run, "exiting", code, bound, file_tail(store_path("program.log"))));
      program.reset();

      EXPECT_TRUE(opens_with_key("b.db"));
      const std::string marker = "end-" + std::to_string(round);
      const auto next_got = next_accounts_get({"b.db"}, groups_, marker)[0];
      sent.push_back(marker);
      // Only an event in hand when the process ended, its callback never returned, may come again.
      const auto got = texts_after(run.lines, "got");
      const auto done = texts_after(run.lines, "done");
      const bool last_unreturned = !got.empty() && std::ranges::find(done, got.back()) == done.end();
      EXPECT_TRUE(each_once_in_order(sent, got, next_got, last_unreturned));
    }
  }

  std::vector<OwnedKey> groups_;
};

// An application's fatal path locks its logger, writes a last line and exits while holding
// it: every later line of the library's, on whatever thread, waits on that lock for good.
TEST_F(OneAccountLogging, FatalPathHoldingTheLoggerLockEndsWithItsStatus) {
  exits_with("fatal", nullptr, 1, vumo::test::scaled(5s));
}

class OnLogInTheWay : public OneAccountLogging, public ::testing::WithParamInterface<LibraryThread> {};

// on_log never returns on one of the library's threads, and main exits.
TEST_P(OnLogInTheWay, BlockedForGoodTheExitStillEndsWithItsStatus) {
  exits_with("block", GetParam().line, 0, vumo::test::scaled(5s));
}

// on_log calls exit on one of the library's threads.
TEST_P(OnLogInTheWay, ExitFromItEndsWithThatStatusAndLosesNothing) {
  exits_with("exit", GetParam().line, 7, vumo::test::scaled(5s));
}

INSTANTIATE_TEST_SUITE_P(Threads, OnLogInTheWay, ::testing::ValuesIn(kLibraryThreads),
                         [](const ::testing::TestParamInfo<LibraryThread>& info) { return std::string(info.param.name); });

constexpr int kAccounts = 8;

std::vector<std::string> store_names(const std::string& prefix) {
  std::vector<std::string> names;
  for (int k = 0; k < kAccounts; ++k) names.push_back(prefix + std::to_string(k) + ".db");
  return names;
}

// How the network of eight accounts never destroyed has stopped when main returns, each
// account with an inbox open still on its way.
enum class Stopped { Gone, Silent };

void PrintTo(Stopped stopped, std::ostream* out) { *out << (stopped == Stopped::Gone ? "Gone" : "Silent"); }

class EightAccountsNetworkStopped : public ExitBounded, public ::testing::WithParamInterface<Stopped> {
 protected:
  // The program's own devnet, ended here should the program not have ended it: a program
  // killed first would leave it running.
  class OwnDevnet {
   public:
    OwnDevnet(pid_t pid, std::string directory) : pid_(pid), directory_(std::move(directory)) {}
    ~OwnDevnet() {
      std::ifstream command("/proc/" + std::to_string(pid_) + "/cmdline");
      std::string program;
      if (pid_ > 0 && std::getline(command, program, '\0') && program == VUMO_DEVNET) ::kill(pid_, SIGKILL);
      if (directory_.starts_with("/tmp/vumo_c_devnet.")) std::filesystem::remove_all(directory_);
    }
    OwnDevnet(const OwnDevnet&) = delete;
    OwnDevnet& operator=(const OwnDevnet&) = delete;

   private:
    pid_t pid_;
    std::string directory_;
  };

  // Silences the devnet (stopped with SIGSTOP) and the relay (its link stalled) until it goes.
  class Silence {
   public:
    Silence(TcpProxy& proxy, pid_t devnet) : proxy_(proxy), devnet_(devnet) {
      proxy_.set_stalled(true);
      // Never -1, which would stop every process there is.
      if (devnet_ > 0) ::kill(devnet_, SIGSTOP);
    }
    ~Silence() {
      if (devnet_ > 0) ::kill(devnet_, SIGCONT);
      proxy_.set_stalled(false);
    }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

   private:
    TcpProxy& proxy_;
    pid_t devnet_;
  };
};

// Nothing of the network can answer, and the exit must not wait for it account after account.
TEST_P(EightAccountsNetworkStopped, EndWithinTwoSecondsOfMainsReturn) {
  const auto bound = vumo::test::scaled(2s);
  for (int round = 1; round <= rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Declared before the program, so that they go after it.
    std::optional<OwnDevnet> own_devnet;
    std::unique_ptr<Peer> program;
    std::optional<Silence> silence;
    if (GetParam() == Stopped::Gone) {
      // Its own devnet, ended before main returns: the accounts' connections have ended.
      program = start(VUMO_EXIT_ACCOUNTS_PROGRAM, {"gone", VUMO_DEVNET, store_path("stopped-")});
      const auto named = program->next_line(kPatience);
      std::istringstream fields(named.value_or(""));
      std::string word, directory;
      pid_t pid = -1;
      ASSERT_TRUE(fields >> word >> pid >> directory && word == "devnet")
          << "it named no devnet: " << named.value_or("nothing") << "; its log: " << file_tail(store_path("program.log"));
      own_devnet.emplace(pid, directory);
    } else {
      // Connections open, and nothing answers on them.
      program = start(VUMO_EXIT_ACCOUNTS_PROGRAM,
                      {"silent", rpc_endpoint(), object_endpoint(), relay_endpoint(), store_path("stopped-")});
      std::vector<std::string> earlier;
      ASSERT_TRUE(says_connected(*program, earlier));
      silence.emplace(*proxy_, devnet_);
      ASSERT_TRUE(program->signal(SIGUSR1));
    }
    const Followed run = follow(*program, "returning", bound);
    silence.reset();
    ASSERT_NO_FATAL_FAILURE(expect_ended(run, "returning", 0, bound, file_tail(store_path("program.log"))));
    program.reset();
    for (const auto& store : store_names("stopped-")) EXPECT_TRUE(opens_with_key(store)) << store;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, EightAccountsNetworkStopped, ::testing::Values(Stopped::Gone, Stopped::Silent),
                         [](const ::testing::TestParamInfo<Stopped>& info) {
                           return std::string(info.param == Stopped::Gone ? "Gone" : "Silent");
                         });

// Eight accounts, a conversation each with messages streaming to it, when main returns: it
// ends with status 0, no on_message begins more than 100 ms after main returned, and each
// conversation is had once and in order between the program and the next account on its
// store. An event whose callback had returned was retired (the exit waits for that, and these
// callbacks take milliseconds); only one whose callback never returned may come again.
TEST_F(ExitBounded, EightAccountsWithMessagesStreamingEndPromptlyAndLoseNothing) {
  // The exit's own waits add up to about four seconds at most.
  const auto bound = vumo::test::scaled(5s);
  const auto start_limit = vumo::test::scaled(100ms);
  const auto stores = store_names("streaming-");
  const auto groups = conversations_with(stores);
  ASSERT_EQ(groups.size(), stores.size());
  std::vector<const vumo_signing_public_key*> group_keys;
  for (const auto& group : groups) group_keys.push_back(group.get());

  for (int round = 1; round <= rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto program = start(VUMO_EXIT_ACCOUNTS_PROGRAM,
                         {"streaming", rpc_endpoint(), object_endpoint(), relay_endpoint(), store_path("streaming-")});
    std::vector<std::string> earlier;
    ASSERT_TRUE(says_connected(*program, earlier));
    Stream stream(sender_account_, group_keys, "r" + std::to_string(round) + "-", 60);
    const Followed run = follow(*program, "returning", bound, earlier);
    std::vector<std::vector<std::string>> sent = stream.stop();
    ASSERT_NO_FATAL_FAILURE(expect_ended(run, "returning", 0, bound, file_tail(store_path("program.log"))));
    program.reset();

    // "begin <k> <ns> <text>" and "done <k> <text>".
    std::vector<std::vector<std::string>> begun(kAccounts);
    std::vector<std::set<std::string>> done(kAccounts);
    int late = 0;
    Clock::duration latest{};
    for (const auto& line : texts_after(run.lines, "begin")) {
      std::istringstream fields(line);
      int k = -1;
      long long nanoseconds = 0;
      std::string text;
      ASSERT_TRUE((fields >> k >> nanoseconds >> text) && k >= 0 && k < kAccounts) << line;
      begun[k].push_back(text);
      const auto after = Clock::time_point(std::chrono::nanoseconds(nanoseconds)) - *run.stamp;
      latest = std::max(latest, after);
      late += after > start_limit ? 1 : 0;
    }
    for (const auto& line : texts_after(run.lines, "done")) {
      std::istringstream fields(line);
      int k = -1;
      std::string text;
      ASSERT_TRUE((fields >> k >> text) && k >= 0 && k < kAccounts) << line;
      done[k].insert(text);
    }
    std::printf("exit: the last on_message began %s after main returned\n", millis(latest).c_str());
    EXPECT_EQ(late, 0) << "on_message began " << late << " times more than " << millis(start_limit)
                       << " after main returned, the last " << millis(latest) << " after";

    for (const auto& store : stores) EXPECT_TRUE(opens_with_key(store)) << store;
    const std::string marker = "end-" + std::to_string(round);
    const auto next_got = next_accounts_get(stores, groups, marker);
    for (int k = 0; k < kAccounts; ++k) {
      sent[k].push_back(marker);
      const bool last_unreturned = !begun[k].empty() && !done[k].contains(begun[k].back());
      EXPECT_TRUE(each_once_in_order(sent[k], begun[k], next_got[k], last_unreturned)) << stores[k];
    }
  }
}

}  // namespace
}  // namespace vumo::interface::testing
