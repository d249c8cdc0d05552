// One console at a time owns its database: the hold is the kernel's, so it is refused to any
// other open of the lock file, in this process or another, until the holder lets go or ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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

}  // namespace
