#include "lock_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vumo::core::lockfile {

std::expected<int, Refusal> take(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) return std::unexpected(Refusal{false, errno});
  const auto refuse = [descriptor](Refusal refusal) {
    ::close(descriptor);
    return std::unexpected(refusal);
  };
  struct stat status{};
  if (::fstat(descriptor, &status) != 0) return refuse(Refusal{false, errno});
  if (!S_ISREG(status.st_mode)) return refuse(Refusal{false, EINVAL});
  // A hard link's other name is some other file's: writing the holder's id would overwrite it.
  if (status.st_nlink > 1) return refuse(Refusal{false, EMLINK});
  int locked = 0;
  do {
    locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    return refuse(Refusal{error == EWOULDBLOCK, error == EWOULDBLOCK ? 0 : error});
  }
  // Only the holder's name: the lock holds whether or not it is written. Written over the last
  // holder's, then cut to its length: emptying the file first would have ext4 flush it to disk
  // at close, as it does for a file rewritten by truncation.
  const std::string holder = std::to_string(::getpid()) + "\n";
  if (::pwrite(descriptor, holder.data(), holder.size(), 0) == static_cast<ssize_t>(holder.size())) {
    (void)::ftruncate(descriptor, static_cast<off_t>(holder.size()));
  }
  return descriptor;
}

std::optional<pid_t> read_holder(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) return std::nullopt;
  char buffer[32];
  ssize_t got = 0;
  do {
    got = ::pread(descriptor, buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  ::close(descriptor);
  if (got < 2) return std::nullopt;
  const char* end = buffer + got;
  pid_t pid = 0;
  const auto [parsed, error] = std::from_chars(buffer, end, pid);
  if (error != std::errc{} || parsed == buffer || parsed + 1 != end || *parsed != '\n' || pid <= 0) return std::nullopt;
  // EPERM: a process of another user runs under that id.
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return pid;
}

std::optional<std::string> unusable(const std::string& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return path + ": " + std::strerror(errno);
  }
  const std::string fix = ": a lock file must be a regular file of its own; move it aside";
  if (S_ISLNK(status.st_mode)) return path + " is a symbolic link" + fix;
  if (S_ISDIR(status.st_mode)) return path + " is a directory" + fix;
  if (!S_ISREG(status.st_mode)) return path + " is not a regular file" + fix;
  if (status.st_nlink > 1) return path + " has " + std::to_string(status.st_nlink) + " links" + fix;
  return std::nullopt;
}

}  // namespace vumo::core::lockfile
