// The lock that keeps a store to one account: refused to a second holder in this process and
// in another, released by its destruction and by its holder's death, naming its holder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lockfile/lock_file.hpp"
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
  {
    auto lock = StoreLock::acquire(":memory:");
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(StoreLock::acquire(":memory:"));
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
  // Nor is a second name of another file: the holder's id would be written over that file.
  std::ofstream(dir.file("other")) << "keep";
  ASSERT_EQ(::link(dir.file("other").c_str(), dir.file("hard.db.lock").c_str()), 0);
  EXPECT_EQ(refusal(dir.file("hard.db")), SdkErrorKind::StorageCantOpen);
  EXPECT_EQ(file_text(dir.file("other")), "keep");
}

// Runs in `dir` as working directory for the scope, as an application giving relative paths.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(before_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path before_;
};

// A path beginning with "file:" is a file of that very name, held, refused and made owner-only
// as any other, also with what would be a URI's query in a URI.
TEST(StoreLock, AFileColonPathIsAFileOfThatNameHeldLikeAnyOther) {
  TempDir dir;
  InDirectory in(dir.path());
  for (const std::string store : {"file:vumo.db", "file:vumo.db?mode=memory"}) {
    SCOPED_TRACE(store);
    auto lock = StoreLock::acquire(store);
    ASSERT_TRUE(lock) << lock.error().name();
    EXPECT_TRUE(lock->held());
    EXPECT_TRUE(std::filesystem::is_regular_file(store + ".lock"));
    EXPECT_EQ(read_lock_holder(store + ".lock"), ::getpid());
    EXPECT_EQ(refusal(store), SdkErrorKind::StorageLocked);
    {
      LockingChild child(store);
      EXPECT_FALSE(child.took_lock()) << "another process's account is refused too";
    }

    auto connection = Connection::open(store, store_key());
    ASSERT_TRUE(connection) << connection.error().name();
    Connection::close(std::move(*connection));
    struct stat status{};
    ASSERT_EQ(::stat(store.c_str(), &status), 0) << "the store is the file of that name";
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_GT(status.st_size, 0) << "the store was written to that file, not to memory";
    auto opens = Connection::opens_with_key(store, store_key());
    ASSERT_TRUE(opens) << opens.error().name();
    EXPECT_TRUE(*opens);
  }
  // No other file appeared: the names were not read as URIs of files elsewhere.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"file:vumo.db", "file:vumo.db.lock", "file:vumo.db?mode=memory",
                                          "file:vumo.db?mode=memory.lock"}));
}

// Why a lock file cannot be taken, told without opening it; a missing one is made by the take.
TEST(StoreLock, AnUnusableLockFileIsNamedWithWhy) {
  TempDir dir;
  std::ofstream(dir.file("plain.lock")) << "1\n";
  std::ofstream(dir.file("target")) << "keep";
  std::filesystem::create_directory(dir.file("folder.lock"));
  std::filesystem::create_symlink(dir.file("target"), dir.file("link.lock"));
  ASSERT_EQ(::link(dir.file("target").c_str(), dir.file("hard.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.lock").c_str(), 0600), 0);
  std::ofstream(dir.file("file")) << "";
  const std::string fix = ": a lock file must be a regular file of its own; move it aside";
  const struct {
    std::string path;
    std::optional<std::string> line;
  } rows[] = {
      {dir.file("missing.lock"), std::nullopt},
      {dir.file("plain.lock"), std::nullopt},
      {dir.file("folder.lock"), dir.file("folder.lock") + " is a directory" + fix},
      {dir.file("link.lock"), dir.file("link.lock") + " is a symbolic link" + fix},
      {dir.file("hard.lock"), dir.file("hard.lock") + " has 2 links" + fix},
      {dir.file("fifo.lock"), dir.file("fifo.lock") + " is not a regular file" + fix},
      {dir.file("file/under.lock"), dir.file("file/under.lock") + ": Not a directory"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lockfile::unusable(row.path), row.line) << row.path;
    // Each one the line names the take refuses, and the other way round.
    auto taken = lockfile::take(row.path);
    EXPECT_EQ(taken.has_value(), !row.line.has_value()) << row.path;
    if (taken) ::close(*taken);
  }
  EXPECT_EQ(file_text(dir.file("target")), "keep");
}

// Every symbolic link on a path is followed to the file it reaches, as the system's open
// follows it; a path that meets none is kept as given, and so is one with more links on its
// way than the open follows.
TEST(ReachedFile, FollowsEveryLinkOnTheWayAsTheOpenDoes) {
  TempDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  const auto at = [&](const std::string& name) { return base + "/" + name; };
  std::filesystem::create_directories(at("real/inner"));
  std::ofstream(at("real/store.db")) << "";
  const auto link = [&](const std::string& target, const std::string& name) {
    std::filesystem::create_symlink(target, at(name));
  };
  link(at("real/store.db"), "last.db");
  link(at("real/unmade.db"), "dangling.db");
  link("real", "folder");
  link("real/inner", "deep");
  link("../elsewhere.db", "real/up.db");  // from the link's own folder, not the working one
  link("last.db", "chain.db");
  link("loop-b", "loop-a");
  link("loop-a", "loop-b");
  link(at("missing"), "missing-folder");
  // As many links in a row as the open follows, and one more.
  link("real/store.db", "hop-0");
  for (int i = 1; i <= 40; ++i) link("hop-" + std::to_string(i - 1), "hop-" + std::to_string(i));
  InDirectory in(base);
  const struct {
    std::string path;
    std::string reached;
  } rows[] = {
      {at("real/store.db"), at("real/store.db")},
      {"real/./store.db", "real/./store.db"},
      {"real/unmade.db", "real/unmade.db"},
      {":memory:", ":memory:"},
      {"", ""},
      {"last.db", at("real/store.db")},
      {at("dangling.db"), at("real/unmade.db")},
      {"folder/store.db", at("real/store.db")},
      {"real/up.db", at("elsewhere.db")},
      {"folder/up.db", at("elsewhere.db")},
      {"chain.db", at("real/store.db")},
      {"deep/../store.db", at("real/store.db")},  // up from where the link leads
      {"folder/", at("real/")},
      {"missing-folder/a/../vumo.db", at("missing/a/../vumo.db")},  // nothing past a missing name is walked
      {"loop-a", "loop-a"},
      {"hop-39", at("real/store.db")},
      {"hop-40", "hop-40"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lockfile::reached_file(row.path), row.reached) << row.path;
  }
  // The bound is the open's own.
  for (const auto& [path, loops] : {std::pair{"hop-39", false}, std::pair{"hop-40", true}}) {
    errno = 0;
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(descriptor < 0 && errno == ELOOP, loops) << path;
    if (descriptor >= 0) ::close(descriptor);
  }
}

// Every name of a store through symbolic links takes the one lock, beside the file they reach,
// whichever of them is held first, and in another process too.
TEST(StoreLock, OneHoldForEveryLinkToTheStore) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_symlink("real/vumo.db", dir.file("linked.db"));
  std::filesystem::create_symlink("real", dir.file("folder"));
  std::filesystem::create_symlink(dir.file("linked.db"), dir.file("chained.db"));
  const std::vector<std::string> names = {dir.file("real/vumo.db"), dir.file("linked.db"), dir.file("folder/vumo.db"),
                                          dir.file("chained.db")};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE("held as " + names[i]);
    auto lock = StoreLock::acquire(names[i]);
    ASSERT_TRUE(lock) << lock.error().name();
    for (const std::string& other : names) EXPECT_EQ(refusal(other), SdkErrorKind::StorageLocked) << other;
    LockingChild child(names[(i + 1) % names.size()]);
    EXPECT_FALSE(child.took_lock()) << "another process's account is refused through another name";
  }
  EXPECT_EQ(read_lock_holder(lock_path(dir.file("linked.db"))), ::getpid());
  std::set<std::string> lock_files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.path().extension() == ".lock") lock_files.insert(std::filesystem::relative(entry.path(), dir.path()));
  }
  EXPECT_EQ(lock_files, std::set<std::string>{"real/vumo.db.lock"});
}

// A store set as a link to a file not made yet is made where the link leads, owner-only like any
// store, with its lock file beside it; nothing is made beside the link.
TEST(StoreLock, AStoreMadeThroughALinkToNothingYetIsOwnerOnlyWhereItLeads) {
  TempDir dir;
  const mode_t umask_before = ::umask(022);
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  std::filesystem::create_symlink("real/vumo.db", dir.file("vumo.db"));
  {
    auto lock = StoreLock::acquire(dir.file("vumo.db"));
    ASSERT_TRUE(lock) << lock.error().name();
    auto connection = Connection::open(dir.file("vumo.db"), store_key());
    ASSERT_TRUE(connection) << connection.error().name();
    Connection::close(std::move(*connection));
  }
  ::umask(umask_before);
  std::map<std::string, unsigned> modes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    struct stat status{};
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
    if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
      modes[std::filesystem::relative(entry.path(), dir.path())] = status.st_mode & 0777;
    }
  }
  EXPECT_EQ(modes, (std::map<std::string, unsigned>{{"real/vumo.db", 0600u}, {"real/vumo.db.lock", 0600u}}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("vumo.db")));
  auto opens = Connection::opens_with_key(dir.file("vumo.db"), store_key());
  ASSERT_TRUE(opens) << opens.error().name();
  EXPECT_TRUE(*opens);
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

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A holder is named while a process of its id runs: the id left by a holder that has ended
// (the lock file then held by some other program, or by nobody) names nobody.
TEST(StoreLock, HolderIsReadOnlyInItsOwnFormat) {
  TempDir dir;
  const std::string path = dir.file("vumo.db.lock");
  const std::string me = std::to_string(::getpid());
  const std::string ended = std::to_string(ended_process());
  const struct {
    std::string text;
    std::optional<pid_t> holder;
  } rows[] = {
      {me + "\n", ::getpid()}, {"1\n", 1},  // init: there, whether or not this process may signal it
      {ended + "\n", std::nullopt}, {me, std::nullopt}, {"", std::nullopt}, {"\n", std::nullopt},
      {"-7\n", std::nullopt}, {"42x\n", std::nullopt}, {me + "\n\n", std::nullopt}, {"0\n", std::nullopt},
  };
  for (const auto& row : rows) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << row.text;
    EXPECT_EQ(read_lock_holder(path), row.holder) << '"' << row.text << '"';
  }
  EXPECT_EQ(read_lock_holder(dir.file("missing.lock")), std::nullopt);
}

}  // namespace
