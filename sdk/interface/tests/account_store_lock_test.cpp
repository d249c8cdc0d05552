// One account per store: a second configure on a store another account holds, in this process
// or in another, is refused with STATUS_STORAGE_LOCKED and leaves the store as it lay, while
// the holder goes on sending and receiving; destroy, or the holder's death by SIGKILL,
// releases the store at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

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

class StoreHeld : public StillHolds {
 protected:
  // A configure of a new account on `store`; the account is destroyed unless it succeeded.
  vumo_status configure_another(const std::string& store, Side& seen, vumo_account** kept = nullptr) {
    const vumo_account_callbacks callbacks = Side::callbacks();
    vumo_account* account = vumo_account_init();
    const vumo_status status =
        vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(), relay_endpoint().c_str(),
                               store_path(store).c_str(), store_key_.data(), store_key_.size(), LOG_WARN,
                               &callbacks, &seen);
    if (status == STATUS_OK && kept != nullptr) {
      accounts_.push_back(account);
      *kept = account;
    } else {
      EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    }
    return status;
  }

  bool opens_with_key(const std::string& store) {
    bool opens = false;
    return vumo_storage_opens_with_key(store_path(store).c_str(), store_key_.data(), store_key_.size(), &opens) ==
               STATUS_OK &&
           opens;
  }
};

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
