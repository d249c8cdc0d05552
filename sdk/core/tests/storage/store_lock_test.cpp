// The lock that keeps a store to one account: refused to a second holder in this process and
// in another, released by its destruction and by its holder's death, naming its holder.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "storage/connection.hpp"
#include "storage/store_lock.hpp"
#include "store_test_support.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vumo::core;
using namespace vumo::core::storage;
using namespace storage_test;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Why a take of the lock on `store` failed; none when it was taken (and let go at once).
std::optional<SdkErrorKind> refusal(std::string_view store) {
  auto lock = StoreLock::acquire(store);
  if (lock) return std::nullopt;
  return lock.error().kind();
}

// A forked child that takes the lock on `store`, says so on a pipe and waits to be killed.
class LockingChild {
 public:
  explicit LockingChild(const std::string& store) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ends[0]);
      auto lock = StoreLock::acquire(store);
      const char answer = lock ? 'y' : 'n';
      (void)!::write(ends[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ends[1]);
    read_end_ = ends[0];
  }
  ~LockingChild() {
    kill();
    if (read_end_ >= 0) ::close(read_end_);
  }
  LockingChild(const LockingChild&) = delete;
  LockingChild& operator=(const LockingChild&) = delete;

  // Whether the child took the lock; false when it was refused or said nothing in time.
  bool took_lock() {
    pollfd watched{read_end_, POLLIN, 0};
    const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(vumo::test::scaled(10s));
    if (::poll(&watched, 1, static_cast<int>(patience.count())) != 1) return false;
    char answer = 0;
    return ::read(read_end_, &answer, 1) == 1 && answer == 'y';
  }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
};

TEST(StoreLock, HeldOnceInThisProcessUntilDestroyed) {
  TempDir dir;
  const std::string store = dir.file("vumo.db");
  {
    auto first = StoreLock::acquire(store);
    ASSERT_TRUE(first) << first.error().name();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(lock_path(store), store + ".lock");
    EXPECT_EQ(file_text(store + ".lock"), std::to_string(::getpid()) + "\n");
    struct stat status{};
    ASSERT_EQ(::stat(lock_path(store).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(refusal(store), SdkErrorKind::StorageLocked);
    // The refused take leaves the holder's name and the store's folder as they were.
    EXPECT_EQ(read_lock_holder(lock_path(store)), ::getpid());
    EXPECT_FALSE(std::filesystem::exists(store));

    // A moved lock is still the one held; the moved-from one releases nothing.
    StoreLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(first->held());
    first = StoreLock::acquire(dir.file("other.db"));
    ASSERT_TRUE(first);
    EXPECT_EQ(refusal(store), SdkErrorKind::StorageLocked);
  }
  // A longer name left by an earlier holder is replaced whole.
  std::ofstream(store + ".lock") << "2147483647\n";
  auto again = StoreLock::acquire(store);
  ASSERT_TRUE(again) << "destruction released the lock";
  EXPECT_EQ(file_text(store + ".lock"), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(std::filesystem::exists(store + ".lock")) << "the lock file is never removed";
}

// The engine's own POSIX locks on the store survive a refused take and a released lock: the
// lock never opens the store file, whose close would drop them in this process.
TEST(StoreLock, LeavesTheStoresOwnConnectionAndKeyCheckWorking) {
  TempDir dir;
  const std::string store = dir.file("vumo.db");
  auto lock = StoreLock::acquire(store);
  ASSERT_TRUE(lock);
  auto connection = Connection::open(store, store_key());
  ASSERT_TRUE(connection) << connection.error().name();
  EXPECT_EQ(refusal(store), SdkErrorKind::StorageLocked);
  auto opens = Connection::opens_with_key(store, store_key());
  ASSERT_TRUE(opens) << opens.error().name();
  EXPECT_TRUE(*opens) << "the key check is a reader that no lock refuses";
  Connection::close(std::move(*connection));
}

TEST(StoreLock, PathsThatTakeNoLockOrCannotHaveOne) {
  TempDir dir;
  for (const std::string path : {":memory:", "file:vumo.db?mode=memory"}) {
    auto lock = StoreLock::acquire(path);
    ASSERT_TRUE(lock) << path;
    EXPECT_FALSE(lock->held()) << path;
    EXPECT_TRUE(StoreLock::acquire(path)) << path;
  }
  ASSERT_EQ(::mkdir(dir.file("locked-out").c_str(), 0500), 0);
  const struct {
    const char* what;
    std::string path;
  } refused[] = {
      {"missing folder", dir.file("missing/vumo.db")},
      {"folder without write access", dir.file("locked-out/vumo.db")},
      {"empty path", ""},
      {"a NUL in the path", std::string("vumo\0.db", 8)},
  };
  for (const auto& row : refused) {
    // Root writes through a folder's missing permission bits.
    if (::geteuid() == 0 && std::string(row.what) == "folder without write access") continue;
    EXPECT_EQ(refusal(row.path), SdkErrorKind::StorageCantOpen) << row.what;
  }
  // A link planted under the lock's name is not followed into the file it names.
  std::ofstream(dir.file("victim")) << "keep";
  std::filesystem::create_symlink(dir.file("victim"), dir.file("linked.db.lock"));
  EXPECT_EQ(refusal(dir.file("linked.db")), SdkErrorKind::StorageCantOpen);
  EXPECT_EQ(file_text(dir.file("victim")), "keep");
}

TEST(StoreLock, HeldByAnotherProcessUntilItIsKilled) {
  TempDir dir;
  const std::string store = dir.file("vumo.db-sandbox");
  LockingChild child(store);
  ASSERT_TRUE(child.took_lock());

  EXPECT_EQ(refusal(store), SdkErrorKind::StorageLocked);
  EXPECT_EQ(read_lock_holder(lock_path(store)), child.pid()) << "the refused process can name the holder";

  child.kill();
  auto taken = StoreLock::acquire(store);
  ASSERT_TRUE(taken) << "the kernel dropped the lock with its killed holder";
  EXPECT_EQ(read_lock_holder(lock_path(store)), ::getpid());
}

TEST(StoreLock, HolderIsReadOnlyInItsOwnFormat) {
  TempDir dir;
  const std::string path = dir.file("vumo.db.lock");
  const struct {
    const char* text;
    std::optional<pid_t> holder;
  } rows[] = {
      {"4242\n", 4242}, {"4242", std::nullopt}, {"", std::nullopt},     {"\n", std::nullopt},
      {"-7\n", std::nullopt}, {"42x\n", std::nullopt}, {"4242\n\n", std::nullopt}, {"0\n", std::nullopt},
  };
  for (const auto& row : rows) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << row.text;
    EXPECT_EQ(read_lock_holder(path), row.holder) << '"' << row.text << '"';
  }
  EXPECT_EQ(read_lock_holder(dir.file("missing.lock")), std::nullopt);
}

}  // namespace
