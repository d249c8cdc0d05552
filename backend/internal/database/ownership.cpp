#include "internal/database/ownership.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/database/database.hpp"
#include "lock_file.hpp"

namespace zub::database {

namespace {

// Whether another open of the lock file at `lock_path` holds it. Opened read-only and never
// created, so that looking neither makes nor rewrites a file its taker owns; without waiting,
// should a FIFO have taken the name since it was looked at. A shared lock, let go at once with
// the close: refused only while a taker has the exclusive one, and two that look at the same
// moment do not refuse each other. A file that cannot be opened is the taker's to tell (a
// missing one it makes).
bool Held(const std::string& lock_path) {
  const int descriptor = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) return false;
  int locked = 0;
  do {
    locked = ::flock(descriptor, LOCK_SH | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  const bool held = locked != 0 && errno == EWOULDBLOCK;
  ::close(descriptor);
  return held;
}

// Why the lock file at `lock_path`, which is there, cannot be taken; none when it is usable or
// is not there to look at (a folder missing, or a file where a folder is meant): that is for the
// one who makes the folders to say, or for the open of the database or store itself.
std::optional<std::string> UnusableWhereThere(const std::string& lock_path) {
  struct stat status{};
  if (::lstat(lock_path.c_str(), &status) != 0) return std::nullopt;
  return UnusableLockFile(lock_path);
}

}  // namespace

std::expected<FileLock, FileLock::Failure> FileLock::Take(const std::string& lock_path) {
  auto taken = vumo::core::lockfile::take(lock_path);
  if (taken) return FileLock(*taken);
  if (taken.error().held) return std::unexpected(Failure{true, 0, HolderPid(lock_path), {}});
  const int error = taken.error().error_number;
  return std::unexpected(
      Failure{false, error, std::nullopt, UnusableLockFile(lock_path).value_or(lock_path + ": " + std::strerror(error))});
}

std::string LockPathOf(const std::string& path) { return vumo::core::lockfile::reached_file(path) + ".lock"; }

std::optional<std::string> UnusableLockFile(const std::string& lock_path) {
  return vumo::core::lockfile::unusable(lock_path);
}

FileLock::~FileLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<long> HolderPid(const std::string& lock_path) {
  const auto pid = vumo::core::lockfile::read_holder(lock_path);
  return pid ? std::optional<long>(*pid) : std::nullopt;
}

std::string InUseMessage(const std::string& path, std::optional<long> holder) {
  return path + " is in use by another process" + (holder ? " (pid " + std::to_string(*holder) + ")" : "") +
         ": one console at a time owns its database and network stores";
}

std::optional<std::string> OwnershipRefusal(const std::string& database, const std::vector<std::string>& stores) {
  // As start-up takes the database's: not for one in memory, and a link or a second name is
  // refused before a hold is looked for.
  if (is_file_path(database)) {
    const std::string lock = LockPathOf(database);
    if (auto unusable = UnusableWhereThere(lock)) return unusable;
    if (Held(lock)) return InUseMessage(database, HolderPid(lock));
  }
  for (const std::string& store : stores) {
    if (auto unusable = UnusableWhereThere(LockPathOf(store))) return unusable;
  }
  for (const std::string& store : stores) {
    const std::string lock = LockPathOf(store);
    if (Held(lock)) return InUseMessage(store, HolderPid(lock));
  }
  return std::nullopt;
}

}  // namespace zub::database
