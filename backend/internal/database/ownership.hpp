#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zub::database {

// An exclusive hold on a file of the console's storage, taken with flock on a lock file beside
// it ("<file>.lock"), never on the file itself: SQLite's POSIX locks on a database belong to the
// process and go with the close of any descriptor of the file, so a descriptor SQLite does not
// know of is a hazard to them; and the lock file tells another process the holder's pid. The
// kernel releases the hold when the holder ends, however it ends, so a console killed by a
// signal leaves nothing to clean up; the lock file stays (removing it could let two holders
// lock two different files of one name).
class FileLock {
 public:
  struct Failure {
    // Another open of the lock file (another process, or another FileLock here) holds it.
    bool held = false;
    int error_number = 0;        // of creating or locking the lock file, when not held
    std::optional<long> holder;  // the holder's pid, where its lock file tells it
    std::string message;
  };

  // Takes the lock file at `lock_path` (created owner-only when missing; its folder is not
  // created) without waiting, and writes this process's pid into it as decimal text and "\n".
  static std::expected<FileLock, Failure> Take(const std::string& lock_path);

  FileLock(FileLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
};

// The lock file of `path`: beside the file it reaches through symbolic links, so that a second
// console whose settings are links to a first's files meets the first's lock files. A path that
// meets no link keeps its spelling ("storage/app.db.lock").
std::string LockPathOf(const std::string& path);

// Why no holder can take the lock file at `lock_path`, as a line naming it and the reason (a
// link, a directory, a file with a second name); none when it is missing or usable. Read
// without opening or locking it: a network account of this process takes a store's lock file,
// and a hold of the console's own on it would refuse that account.
std::optional<std::string> UnusableLockFile(const std::string& lock_path);

// The pid the holder wrote into the lock file at `lock_path`, while a process of that id runs;
// none when the file is missing, holds anything but one decimal number and "\n" (a holder that
// has not written it yet), or names a process that has ended (another program may hold the
// lock file, and the id is a console's that has gone).
std::optional<long> HolderPid(const std::string& lock_path);

// What start-up says of a database or store that another process holds.
std::string InUseMessage(const std::string& path, std::optional<long> holder);

// The line start-up would stop with over the lock files of the database at `database` and of the
// network stores `stores`, in the order start-up meets them: the database's unusable (as
// UnusableLockFile names it) or held by another process (as InUseMessage), then a store's
// unusable, then a store's held. None when start-up would take them all: a missing lock file is
// made by its taker; and none for one that is not there to look at, its folder missing or a file
// in the folder's place, which the run names as a folder it cannot make and start-up as a file
// it cannot open. Found out without creating or writing any of them, and holding none once it
// returns, so that the run can ask before it starts anything; it tells what holds at the moment
// it looks, no more.
std::optional<std::string> OwnershipRefusal(const std::string& database, const std::vector<std::string>& stores);

}  // namespace zub::database
