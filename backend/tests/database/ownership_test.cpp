// One console at a time owns its database: the hold is the kernel's, so it is refused to any
// other open of the lock file, in this process or another, until the holder lets go or ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/database/ownership.hpp"
#include "temp_dir.hpp"

namespace {

using zub::database::FileLock;
using zub::test_support::TempDir;

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every name in `dir` with its kind, and a regular file's size and time of last change, in order.
std::string listing(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto type = entry.symlink_status().type();
    std::string line = entry.path().filename().string() + " " + std::to_string(static_cast<int>(type));
    if (type == std::filesystem::file_type::regular) {
      line += " " + std::to_string(entry.file_size()) + " " +
              std::to_string(entry.last_write_time().time_since_epoch().count());
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// A holder in another process is named by its pid; once it is killed the lock is free again
// and the new holder's pid replaces the old one.
TEST(FileLock, AnotherProcessHoldsItUntilItEnds) {
  TempDir dir;
  const std::string lock = dir.file("app.db.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto taken = FileLock::Take(lock);
    const char done = taken ? '1' : '0';
    (void)!::write(ready[1], &done, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char done = 0;
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(done, '1');

  auto refused = FileLock::Take(lock);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().held);
  EXPECT_EQ(refused.error().holder, std::optional<long>(child));
  EXPECT_EQ(read(lock), std::to_string(child) + "\n");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto taken = FileLock::Take(lock);
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  EXPECT_EQ(read(lock), std::to_string(::getpid()) + "\n");
}

// The hold belongs to one open of the file: a second take in the same process is refused too,
// and succeeds once the first lets go.
TEST(FileLock, ASecondTakeInThisProcessIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const std::string lock = dir.file("app.db.lock");
  {
    auto first = FileLock::Take(lock);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto second = FileLock::Take(lock);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().holder, std::optional<long>(::getpid()));
  }
  EXPECT_TRUE(FileLock::Take(lock).has_value());
}

TEST(FileLock, ALockFileInAMissingFolderIsNamed) {
  TempDir dir;
  const std::string lock = dir.file("db/app.db.lock");
  const auto taken = FileLock::Take(lock);
  ASSERT_FALSE(taken.has_value());
  EXPECT_FALSE(taken.error().held);
  EXPECT_EQ(taken.error().error_number, ENOENT);
  EXPECT_NE(taken.error().message.find(lock), std::string::npos) << taken.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir.file("db")));
}

// A lock file no holder can use is named with why, and what it links to is left as it was.
TEST(FileLock, AnUnusableLockFileIsNamedWithWhy) {
  TempDir dir;
  std::ofstream(dir.file("data")) << "keep";
  std::filesystem::create_symlink(dir.file("data"), dir.file("link.lock"));
  std::filesystem::create_hard_link(dir.file("data"), dir.file("hard.lock"));
  std::filesystem::create_directory(dir.file("folder.lock"));
  const std::string fix = ": a lock file must be a regular file of its own; move it aside";
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"link.lock", " is a symbolic link"}, {"hard.lock", " has 2 links"}, {"folder.lock", " is a directory"}};
  for (const auto& c : cases) {
    const std::string lock = dir.file(c.name);
    EXPECT_EQ(zub::database::UnusableLockFile(lock), lock + c.reason + fix);
    const auto taken = FileLock::Take(lock);
    ASSERT_FALSE(taken.has_value()) << c.name;
    EXPECT_FALSE(taken.error().held);
    EXPECT_EQ(taken.error().message, lock + c.reason + fix);
  }
  EXPECT_EQ(read(dir.file("data")), "keep");
  EXPECT_EQ(zub::database::UnusableLockFile(dir.file("missing.lock")), std::nullopt);
}

// Only a pid the holder finished writing, of a process that runs, is told; the message leaves
// out what it cannot tell. An id left by a console that has ended names nobody, whatever
// program holds the lock file now.
TEST(FileLock, TheHoldersPidOnlyWhereTheFileTellsIt) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::optional<long> pid;
  };
  const Case cases[] = {{me + "\n", ::getpid()},        {std::to_string(ended) + "\n", std::nullopt},
                        {std::nullopt, std::nullopt},   {"", std::nullopt},
                        {me, std::nullopt},             {"12a4\n", std::nullopt},
                        {"-5\n", std::nullopt},         {me + "\n5678\n", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("no file"));
    TempDir dir;
    const std::string lock = dir.file("vumo.db.lock");
    if (c.content) std::ofstream(lock, std::ios::binary) << *c.content;
    EXPECT_EQ(zub::database::HolderPid(lock), c.pid);
  }
  EXPECT_EQ(zub::database::InUseMessage("storage/app.db", 1234),
            "storage/app.db is in use by another process (pid 1234): one console at a time owns its database and "
            "network stores");
  EXPECT_EQ(zub::database::InUseMessage("storage/vumo.db", std::nullopt),
            "storage/vumo.db is in use by another process: one console at a time owns its database and network "
            "stores");
}

// What the run is told before it starts anything: the line start-up would stop with over the
// lock files of the database and both stores, in start-up's order, found out without making,
// writing or keeping a hold on any of them. A hold is another open of the lock file, as a
// console started by hand has it.
TEST(OwnershipRefusal, TellsTheLineStartUpWouldStopWith) {
  enum class Lock { Missing, Free, Held, HeldUnnamed, Directory, SymbolicLink, SecondName, Fifo };
  struct Case {
    const char* name;
    Lock database, store, sandbox;
    const char* stops_on;  // the file whose line start-up stops with; none: it takes them all
  };
  const Case cases[] = {
      {"none there yet", Lock::Missing, Lock::Missing, Lock::Missing, nullptr},
      {"left by a console that has ended", Lock::Free, Lock::Free, Lock::Free, nullptr},
      {"database held", Lock::Held, Lock::Free, Lock::Free, "app.db"},
      {"database held, its holder not named", Lock::HeldUnnamed, Lock::Missing, Lock::Missing, "app.db"},
      {"store held", Lock::Free, Lock::Held, Lock::Free, "vumo.db"},
      {"sandbox store held", Lock::Free, Lock::Free, Lock::Held, "vumo.db-sandbox"},
      {"database's a directory", Lock::Directory, Lock::Free, Lock::Free, "app.db"},
      {"database's a symbolic link", Lock::SymbolicLink, Lock::Missing, Lock::Missing, "app.db"},
      {"database's a second name", Lock::SecondName, Lock::Free, Lock::Free, "app.db"},
      {"store's a directory", Lock::Free, Lock::Directory, Lock::Free, "vumo.db"},
      {"sandbox store's no regular file", Lock::Free, Lock::Free, Lock::Fifo, "vumo.db-sandbox"},
      // The database is taken first, a link refused before a hold is looked for...
      {"database's held and a store's unusable", Lock::Held, Lock::Directory, Lock::Free, "app.db"},
      {"database's a link to a held file", Lock::SymbolicLink, Lock::Held, Lock::Free, "app.db"},
      {"database's a second name of a held file", Lock::SecondName, Lock::Held, Lock::Free, "app.db"},
      // ...and every store's lock file is looked at before an account takes one.
      {"store held, the sandbox's unusable", Lock::Free, Lock::Held, Lock::SymbolicLink, "vumo.db-sandbox"},
  };
  const std::string fix = ": a lock file must be a regular file of its own; move it aside";
  const std::string me = std::to_string(::getpid());
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<int> holds;
    const std::map<std::string, Lock> locks = {
        {"app.db", c.database}, {"vumo.db", c.store}, {"vumo.db-sandbox", c.sandbox}};
    // A link of either kind leads to the store's lock file, held in some cases: a link is refused
    // whatever it reaches, before a hold is looked for. Made once that file is there.
    const std::string linked = dir.file("vumo.db.lock");
    for (const bool links : {false, true}) {
      for (const auto& [file, lock] : locks) {
        if (links != (lock == Lock::SymbolicLink || lock == Lock::SecondName)) continue;
        const std::string path = dir.file(file + ".lock");
        switch (lock) {
          case Lock::Missing:
            break;
          case Lock::Free:
            std::ofstream(path) << ended << "\n";
            break;
          case Lock::Held:
          case Lock::HeldUnnamed: {
            const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            const std::string text = lock == Lock::Held ? me + "\n" : "";
            ASSERT_EQ(::write(held, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            holds.push_back(held);
            break;
          }
          case Lock::Directory:
            std::filesystem::create_directory(path);
            break;
          case Lock::SymbolicLink:
            std::filesystem::create_symlink(linked, path);
            break;
          case Lock::SecondName:
            std::filesystem::create_hard_link(linked, path);
            break;
          case Lock::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        }
      }
    }
    std::optional<std::string> expected;
    if (c.stops_on != nullptr) {
      const std::string file = dir.file(c.stops_on);
      switch (locks.at(c.stops_on)) {
        case Lock::Held: expected = zub::database::InUseMessage(file, ::getpid()); break;
        case Lock::HeldUnnamed: expected = zub::database::InUseMessage(file, std::nullopt); break;
        case Lock::Directory: expected = file + ".lock is a directory" + fix; break;
        case Lock::SymbolicLink: expected = file + ".lock is a symbolic link" + fix; break;
        case Lock::SecondName: expected = file + ".lock has 2 links" + fix; break;
        case Lock::Fifo: expected = file + ".lock is not a regular file" + fix; break;
        default: FAIL() << "no line for " << c.stops_on;
      }
    }
    const std::string listed = listing(dir.file(""));
    std::map<std::string, std::string> contents;
    const auto usable = [](Lock lock) {
      return lock == Lock::Free || lock == Lock::Held || lock == Lock::HeldUnnamed;
    };
    for (const auto& [file, lock] : locks) {
      if (usable(lock)) contents[file] = read(dir.file(file + ".lock"));
    }

    EXPECT_EQ(zub::database::OwnershipRefusal(dir.file("app.db"), {dir.file("vumo.db"), dir.file("vumo.db-sandbox")}),
              expected);
    // Nothing made or written, the file a link reaches included.
    EXPECT_EQ(listing(dir.file("")), listed);
    for (const auto& [file, bytes] : contents) EXPECT_EQ(read(dir.file(file + ".lock")), bytes) << file;
    for (const int held : holds) ::close(held);
    // And no hold kept: once the test's own are let go, each lock file there can be locked.
    for (const auto& [file, bytes] : contents) {
      const int descriptor = ::open(dir.file(file + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0) << file;
      ::close(descriptor);
    }
  }
  // A lock file with no folder to be in is not there to look at: the run names the folder it
  // cannot make, a file in the way included.
  TempDir dir;
  std::ofstream(dir.file("file")) << "not a folder";
  EXPECT_EQ(zub::database::OwnershipRefusal(dir.file("file/app.db"), {dir.file("missing/vumo.db"), dir.file("file/vumo.db")}),
            std::nullopt);
}

}  // namespace
