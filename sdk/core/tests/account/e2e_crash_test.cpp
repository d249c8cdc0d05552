// The receiving account's process is killed (SIGKILL) several times in the middle of a stream
// of messages and started again on the same store: every message is still handed out, in
// order. A message can be handed out twice only when the kill fell after its callback had run
// and before the inbox retired it; then it is the last one recorded before the kill.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "e2e_devnet.hpp"
#include "encoding/hex.hpp"


namespace {

using namespace e2e_devnet;
using account::Account;
namespace encoding = vumo::core::encoding;

constexpr std::uint64_t kMessages = 1000;
// Each kill lets the sender go up to `allowed`, then falls when the sender has sent that
// many (`when_sent`) or when the receiver has recorded `recorded` distinct messages.
struct Kill {
  std::uint64_t allowed;
  bool when_sent;
  std::size_t recorded;
};
const std::vector<Kill> kKills{{250, true, 0}, {500, false, 400}, {750, true, 0}, {1000, false, 900}};
const std::string kRestartMarker = "restart";
// A restarted receiver first skips every message the relay replays to it, which records
// nothing; on a slow (sanitised, loaded) machine that takes longer than kPatience.
constexpr auto kReceiverPatience = std::chrono::seconds(120);

// The receiver helper in a child process, its key in the environment.
class ReceiverProcess : public vumo::testing::ChildProcess {
 public:
  ReceiverProcess(const std::vector<std::string>& arguments, const std::string& key_hex, const std::string& log_path)
      : ChildProcess(VUMO_E2E_RECEIVER, arguments, {"VUMO_E2E_STORE_KEY=" + key_hex}, log_path) {}
  // Killed or not, a report of the sanitizers in it fails the test.
  ~ReceiverProcess() {
    kill_now();
    EXPECT_EQ(sanitizer_reports(), "") << "the receiver's sanitizer reports";
  }
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  // None when it ended or stayed silent for kReceiverPatience.
  std::optional<std::string> next_line() { return ChildProcess::next_line(kReceiverPatience); }
};

struct Record {
  std::string sender;
  std::uint64_t sequence = 0;
};

// The record file as runs of the receiver: each restart marker begins a new run. A line cut
// short by a kill (no newline) was not recorded.
std::vector<std::vector<Record>> read_runs(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string text = whole.str();
  std::vector<std::vector<Record>> runs;
  std::size_t begin = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; begin = end + 1, end = text.find('\n', begin)) {
    const std::string line = text.substr(begin, end - begin);
    if (line == kRestartMarker) {
      runs.emplace_back();
      continue;
    }
    std::istringstream fields(line);
    Record record;
    fields >> record.sender >> record.sequence;
    if (runs.empty()) runs.emplace_back();
    runs.back().push_back(record);
  }
  return runs;
}

// The end of the receiver's log, for a failure message (the directory goes with the test).
std::string log_tail(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string text = whole.str();
  return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

void append_line(const std::string& path, const std::string& line) {
  std::ofstream file(path, std::ios::app);
  file << line << "\n";
}

class CrashRecovery : public ::testing::Test {
 protected:
  // A and B get a conversation; B's account then ends, and from here on B runs only as the
  // receiver process on the same store.
  void SetUp() override {
    devnet.configure(a, "a.db", seen_a, vumo::core::log::Level::Info);
    Account b;
    devnet.configure(b, "b.db", seen_b, vumo::core::log::Level::Info);
    conversation = connect_accounts(a, seen_a, b, seen_b);
    ASSERT_TRUE(b.shutdown().has_value());
  }

  std::unique_ptr<ReceiverProcess> start_receiver() {
    append_line(record_path, kRestartMarker);
    return std::make_unique<ReceiverProcess>(
        std::vector<std::string>{devnet.store_path("b.db"), devnet.rpc_endpoint(), devnet.object_endpoint(),
                                 devnet.relay_endpoint(), record_path},
        encoding::hex_encode(store_key), devnet.store_path("receiver.log"));
  }

  // What every run so far recorded, the lines the pipe had not passed on before a kill included.
  std::set<std::uint64_t> recorded_so_far() {
    std::set<std::uint64_t> recorded;
    for (const auto& run : read_runs(record_path)) {
      for (const auto& record : run) recorded.insert(record.sequence);
    }
    return recorded;
  }

  // Follows the receiver's output until `until` distinct messages were recorded.
  ::testing::AssertionResult follow(ReceiverProcess& receiver, std::set<std::uint64_t>& recorded, std::size_t until) {
    while (recorded.size() < until) {
      const auto line = receiver.next_line();
      if (!line) {
        return ::testing::AssertionFailure() << "the receiver went silent after " << recorded.size()
                                             << " messages; its log ends with:\n"
                                             << log_tail(devnet.store_path("receiver.log"));
      }
      std::istringstream fields(*line);
      Record record;
      fields >> record.sender >> record.sequence;
      recorded.insert(record.sequence);
    }
    return ::testing::AssertionSuccess();
  }

  // Joins the runs of the record file: a run may begin with the last message of the run
  // before it, once (handed out, not yet retired, when the kill fell). Expects every one of
  // A's messages 1 to `messages` once and in order apart from those repeats; returns, per
  // run, whether it began with such a repeat.
  std::vector<bool> expect_each_message_once_in_order(std::uint64_t messages) {
    const auto runs = read_runs(record_path);
    const std::string sender = encoding::hex_encode(conversation.requester_inbox);
    std::vector<std::uint64_t> delivered;
    std::vector<bool> repeated(runs.size(), false);
    for (std::size_t run = 0; run < runs.size(); ++run) {
      for (std::size_t i = 0; i < runs[run].size(); ++i) {
        const auto& record = runs[run][i];
        EXPECT_EQ(record.sender, sender);
        if (i == 0 && !delivered.empty() && record.sequence == delivered.back()) {
          repeated[run] = true;
          continue;
        }
        delivered.push_back(record.sequence);
      }
    }
    std::vector<std::uint64_t> expected;
    for (std::uint64_t sequence = 1; sequence <= messages; ++sequence) expected.push_back(sequence);
    const auto [differs, _] = std::mismatch(delivered.begin(), delivered.end(), expected.begin(), expected.end());
    EXPECT_TRUE(delivered == expected) << "every message once and in order, apart from a repeated in-flight one; "
                                       << delivered.size() << " handed out, the first difference at position "
                                       << (differs - delivered.begin());
    return repeated;
  }

  Devnet devnet{"crash_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  const std::string record_path = devnet.store_path("records.txt");
  Observed seen_a, seen_b;
  Account a;
  e2e_devnet::Conversation conversation;
};

TEST_F(CrashRecovery, KilledReceiverLosesNothingAndRepeatsAtMostTheMessageInFlight) {
  // The sender sends up to the limit the test allows; each kill either waits for the sender to
  // reach a count, which lands anywhere in the receiver's work on the stream, or for the
  // receiver to record a count, which lands just after a callback, before that message is
  // retired.
  struct Stream {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t allowed = 0;
    std::uint64_t sent = 0;
    std::string failure;
  } stream;
  std::thread sender;
  struct Joiner {
    std::thread& thread;
    Stream& stream;
    ~Joiner() {
      {
        std::lock_guard lock(stream.mutex);
        stream.allowed = kMessages;
      }
      stream.changed.notify_all();
      if (thread.joinable()) thread.join();
    }
  } joiner{sender, stream};
  sender = std::thread([&] {
    try {
      for (std::uint64_t i = 1; i <= kMessages; ++i) {
        {
          std::unique_lock lock(stream.mutex);
          stream.changed.wait(lock, [&] { return stream.allowed >= i; });
        }
        send_chat(a, conversation.group, "m" + std::to_string(i));
        std::lock_guard lock(stream.mutex);
        stream.sent = i;
        stream.changed.notify_all();
      }
    } catch (const std::exception& error) {
      std::lock_guard lock(stream.mutex);
      stream.failure = error.what();
      stream.sent = kMessages;
      stream.changed.notify_all();
    }
  });

  for (std::size_t run = 0; run <= kKills.size(); ++run) {
    auto recorded = recorded_so_far();
    const bool last = run == kKills.size();
    auto receiver = start_receiver();
    {
      std::lock_guard lock(stream.mutex);
      stream.allowed = last ? kMessages : kKills[run].allowed;
    }
    stream.changed.notify_all();
    if (!last && kKills[run].when_sent) {
      std::unique_lock lock(stream.mutex);
      ASSERT_TRUE(stream.changed.wait_for(lock, kPatience, [&] { return stream.sent >= kKills[run].allowed; }));
    } else {
      ASSERT_TRUE(follow(*receiver, recorded, last ? kMessages : kKills[run].recorded));
    }
    receiver->kill_now();
  }
  sender.join();
  EXPECT_EQ(stream.failure, "");

  const auto repeated = expect_each_message_once_in_order(kMessages);
  ASSERT_EQ(repeated.size(), kKills.size() + 1);
  int after_callback = 0, repeated_after_callback = 0, repeated_at_sender_count = 0;
  for (std::size_t kill = 0; kill < kKills.size(); ++kill) {
    if (!kKills[kill].when_sent) ++after_callback;
    if (repeated[kill + 1]) ++(kKills[kill].when_sent ? repeated_at_sender_count : repeated_after_callback);
  }
  const int repeats = repeated_after_callback + repeated_at_sender_count;
  ::testing::Test::RecordProperty("kills", static_cast<int>(kKills.size()));
  ::testing::Test::RecordProperty("in_flight_repeats", repeats);
  std::cout << "in-flight message handed out again after " << repeats << " of " << kKills.size() << " kills: "
            << repeated_after_callback << " of " << after_callback << " kills just after a recorded callback, "
            << repeated_at_sender_count << " of " << kKills.size() - after_callback << " kills at a sender count\n";
}

}  // namespace
