// One account per store: a second configure on a store another account holds, in this process
// or in another, is refused with STATUS_STORAGE_LOCKED and leaves the store as it lay, while
// the holder goes on sending and receiving; destroy, or the holder's death by SIGKILL,
// releases the store, a destroyed account's callback still running only once it has returned
// and its message is retired.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "account_still_support.hpp"

namespace vumo::interface::testing {
namespace {

// Every file of the store `name` (the store, its journal, its lock file) and its bytes.
std::map<std::string, std::string> store_files(const std::filesystem::path& directory, const std::string& name) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(name)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[file] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Names and sizes, for a failure's message.
std::string listing(const std::map<std::string, std::string>& files) {
  std::string text;
  for (const auto& [name, bytes] : files) text += name + " (" + std::to_string(bytes.size()) + " bytes) ";
  return text;
}

class StoreHeld : public StillHolds {};

// Counts the write transactions on a store: each one of the store's rollback journal creates
// "<store>-journal" beside it, and deletes it again at its commit.
class JournalWatch {
 public:
  JournalWatch(const std::filesystem::path& directory, std::string store)
      : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), journal_(std::move(store) + "-journal") {
    if (descriptor_ >= 0) watch_ = ::inotify_add_watch(descriptor_, directory.c_str(), IN_CREATE);
  }
  ~JournalWatch() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  JournalWatch(const JournalWatch&) = delete;
  JournalWatch& operator=(const JournalWatch&) = delete;

  bool watching() const { return descriptor_ >= 0 && watch_ >= 0; }

  // Write transactions begun since the last call. The kernel queues an event when the journal
  // is created, so every transaction begun before the call is counted by it.
  int transactions() {
    int counted = 0;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      const ssize_t length = ::read(descriptor_, buffer, sizeof(buffer));
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && journal_ == event->name) ++counted;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return counted;
  }

 private:
  int descriptor_;
  int watch_ = -1;
  std::string journal_;
};

// An account's callbacks whose on_message holds the first message it is given until the test
// lets it go.
struct HeldSide : Side {
  bool holding = false;
  bool let_go = false;
  bool returned = false;

  static vumo_account_callbacks callbacks() {
    vumo_account_callbacks made = Side::callbacks();
    made.on_message = [](void* user_data, vumo_message* message) {
      auto& side = static_cast<HeldSide&>(Side::of(user_data));
      std::string text = chat_text_of(message);
      const auto sequence = vumo_message_sequence(message);
      vumo_message_destroy(message);
      std::unique_lock lock(side.mutex);
      side.texts.push_back(std::move(text));
      side.sequences.push_back(sequence);
      const bool first = side.texts.size() == 1;
      if (first) side.holding = true;
      side.changed.notify_all();
      if (!first) return;
      // Bounded, so that a test gone wrong cannot hang the process; the test's own wait is
      // shorter and fails first.
      side.changed.wait_for(lock, 2 * kPatience, [&] { return side.let_go; });
      side.returned = true;
      side.changed.notify_all();
    };
    return made;
  }

  // Lets the held callback go and waits until it has returned (it touches this record up to
  // then).
  bool release_held() {
    std::unique_lock lock(mutex);
    let_go = true;
    changed.notify_all();
    return changed.wait_for(lock, 3 * kPatience, [&] { return !holding || returned; });
  }
};

class HeldCallback : public StoreHeld {
 protected:
  void TearDown() override {
    // Whatever failed, the held callback goes before the accounts and the relay do.
    EXPECT_TRUE(held_.release_held()) << "the held callback did not return";
    StoreHeld::TearDown();
  }

  vumo_account* held_account(const std::string& store) {
    const vumo_account_callbacks callbacks = HeldSide::callbacks();
    vumo_account* account = vumo_account_init();
    accounts_.push_back(account);
    EXPECT_EQ(vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(),
                                     relay_endpoint().c_str(), store_path(store).c_str(), store_key_.data(),
                                     store_key_.size(), LOG_WARN, &callbacks, static_cast<Side*>(&held_)),
              STATUS_OK);
    EXPECT_TRUE(held_.wait([&] { return held_.connects >= 1; }));
    return account;
  }

  HeldSide held_;
  // The account configured after the held one; kept to the end of the test, as it is.
  Side next_;
};

// Destroyed while its callback handles m1, the account keeps the store until that callback has
// returned: no other account gets m1 meanwhile, and the ended account retires m1 and leaves m2
// to the next account, untouched.
TEST_F(HeldCallback, DestroyDuringACallbackKeepsTheStoreUntilTheCallbackReturned) {
  vumo_account* sender = connected("a.db", sender_);
  vumo_account* holder = held_account("b.db");
  const auto group_bytes = conversation(sender, sender_, holder, held_);
  const OwnedKey group = group_key(group_bytes);
  ASSERT_NE(group, nullptr);

  ASSERT_EQ(send_chat_text(sender, group.get(), "m1"), STATUS_OK);
  ASSERT_TRUE(held_.wait([&] { return held_.holding; })) << "m1 never reached the holder's callback";
  // m2 stored behind the held m1, still encrypted: only m1's retire makes it the next.
  ASSERT_EQ(send_chat_text(sender, group.get(), "m2"), STATUS_OK);
  std::uint64_t first_sequence = 0;
  {
    std::lock_guard lock(held_.mutex);
    first_sequence = held_.sequences.front();
  }
  const auto first = static_cast<std::int64_t>(first_sequence);
  const std::vector<std::pair<std::int64_t, std::int64_t>> encrypted_m2{{2, first + 1}};
  const auto stored_deadline = std::chrono::steady_clock::now() + kPatience;
  auto rows = inbox_rows(store_path("b.db"), store_key_);
  while (rows.size() < 2 && std::chrono::steady_clock::now() < stored_deadline) {
    std::this_thread::sleep_for(20ms);
    rows = inbox_rows(store_path("b.db"), store_key_);
  }
  ASSERT_EQ(rows, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, first}, {2, first + 1}}))
      << "m1 decrypted and m2 encrypted in the holder's inbox";

  const auto destroy_began = std::chrono::steady_clock::now();
  release(holder);
  EXPECT_LT(std::chrono::steady_clock::now() - destroy_began, vumo::test::scaled(2s))
      << "destroy waited for the held callback";
  JournalWatch writes(directory_, "b.db");
  ASSERT_TRUE(writes.watching());

  // The callback still runs: the store is the ended account's.
  Side refused;
  EXPECT_EQ(configure_another("b.db", refused), STATUS_STORAGE_LOCKED);
  EXPECT_FALSE(store_free(store_path("b.db")));
  EXPECT_EQ(refused.message_count(), 0u);
  EXPECT_EQ(writes.transactions(), 0) << "the store was written after destroy returned, the callback still held";

  ASSERT_TRUE(held_.release_held()) << "the held callback did not return";
  ASSERT_TRUE(store_freed(store_path("b.db"), vumo::test::scaled(5s)))
      << "the store stayed held after the callback returned";
  // One write transaction, m1's retire: m2 not decrypted, nothing else written.
  EXPECT_EQ(writes.transactions(), 1) << "write transactions of the ended account after its callback returned";
  EXPECT_EQ(inbox_rows(store_path("b.db"), store_key_), encrypted_m2);

  vumo_account* taken = nullptr;
  ASSERT_EQ(configure_another("b.db", next_, &taken), STATUS_OK);
  ASSERT_TRUE(next_.wait([&] { return next_.texts.size() >= 1; })) << "m2 never reached the next account";
  {
    std::lock_guard lock(next_.mutex);
    // In order within the conversation: m1 would have come first.
    EXPECT_EQ(next_.texts, std::vector<std::string>{"m2"});
  }
  std::lock_guard lock(held_.mutex);
  EXPECT_EQ(held_.texts, std::vector<std::string>{"m1"});
}

TEST_F(StoreHeld, ASecondConfigureIsRefusedUntilTheHolderIsDestroyedOrKilled) {
  vumo_account* sender = connected("a.db", sender_);
  vumo_account* holder = connected("b.db", receiver_);
  const auto group_bytes = conversation(sender, sender_, holder, receiver_);
  const OwnedKey group = group_key(group_bytes);
  ASSERT_NE(group, nullptr);

  // Held in this process.
  Side refused;
  EXPECT_EQ(configure_another("b.db", refused), STATUS_STORAGE_LOCKED);
  EXPECT_STREQ(vumo_status_message(STATUS_STORAGE_LOCKED),
               "Storage write operation could not continue because of a conflict");
  EXPECT_TRUE(opens_with_key("b.db")) << "the key check is refused by no hold";
  EXPECT_EQ(refused.connect_count(), 0);
  ASSERT_EQ(send_chat_text(sender, group.get(), "to the holder"), STATUS_OK);
  ASSERT_TRUE(receiver_.wait([&] { return receiver_.texts.size() >= 1; }));
  EXPECT_EQ(receiver_.texts.front(), "to the holder");
  ASSERT_EQ(send_chat_text(holder, group.get(), "from the holder"), STATUS_OK);
  ASSERT_TRUE(sender_.wait([&] { return !sender_.texts.empty(); }));
  EXPECT_EQ(sender_.texts.front(), "from the holder");

  // Destroy releases it at once, to an account of this process as to another process.
  release(holder);
  Side again;
  vumo_account* reopened = nullptr;
  ASSERT_EQ(configure_another("b.db", again, &reopened), STATUS_OK);
  release(reopened);

  // Held in another process: the peer program receiving on the store.
  const std::string record = "records.txt";
  auto peer = start_peer("b.db", record, {"receive"});
  ASSERT_EQ(send_chat_text(sender, group.get(), "to the peer"), STATUS_OK);
  for (;;) {
    const auto line = peer->next_line(kPatience);
    ASSERT_TRUE(line.has_value()) << file_tail(store_path("peer.log"));
    if (line->ends_with(" to the peer")) break;
  }

  // The holder names itself in the lock file; stopped, it cannot touch the store, so whatever
  // changes in its files is the refused configure's doing.
  std::ifstream lock_file(store_path("b.db.lock"));
  pid_t peer_pid = 0;
  ASSERT_TRUE(lock_file >> peer_pid);
  ASSERT_GT(peer_pid, 0);
  ASSERT_NE(peer_pid, ::getpid());
  // The signal is delivered on the child's own time: only its report says it has stopped.
  ASSERT_EQ(::kill(peer_pid, SIGSTOP), 0);
  int stopped = 0;
  ASSERT_EQ(::waitpid(peer_pid, &stopped, WUNTRACED), peer_pid);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  const auto before = store_files(directory_, "b.db");
  ASSERT_TRUE(before.contains("b.db"));
  EXPECT_EQ(configure_another("b.db", refused), STATUS_STORAGE_LOCKED);
  EXPECT_TRUE(opens_with_key("b.db"));
  const auto after_refusal = store_files(directory_, "b.db");
  EXPECT_TRUE(after_refusal == before) << "the refused configure read or wrote the store: "
                                       << listing(before) << " became " << listing(after_refusal);
  ASSERT_EQ(::kill(peer_pid, SIGCONT), 0);

  // A second process refused as well: the peer program dies telling why.
  auto second = start_peer("b.db", "second.txt", {"receive"});
  EXPECT_FALSE(second->next_line(kPatience).has_value());
  second->kill_now();
  EXPECT_NE(file_tail(store_path("peer.log")).find(
                "configure failed: Storage write operation could not continue because of a conflict"),
            std::string::npos)
      << file_tail(store_path("peer.log"));

  // The holder killed with SIGKILL releases it: configured at once, and it receives.
  peer->kill_now();
  Side after;
  vumo_account* taken = nullptr;
  ASSERT_EQ(configure_another("b.db", after, &taken), STATUS_OK);
  ASSERT_TRUE(after.wait([&] { return after.connects >= 1; }));
  ASSERT_EQ(send_chat_text(sender, group.get(), "after the kill"), STATUS_OK);
  EXPECT_TRUE(after.wait([&] {
    return std::find(after.texts.begin(), after.texts.end(), "after the kill") != after.texts.end();
  }));
  release(taken);
}

}  // namespace
}  // namespace vumo::interface::testing
