#include "lock_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

namespace vumo::core::lockfile {

namespace {

// As many links as Linux follows on one path before its open fails with ELOOP.
constexpr int most_links = 40;

// The names of `path` ("." and empty ones left out) onto `pending`, whose back is walked first.
void push_names(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::optional<std::string> link_target(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::string reached_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.find('\0') != std::string::npos) return path;
  std::string reached = "/";
  if (!path.starts_with('/')) {
    char working[PATH_MAX];
    if (::getcwd(working, sizeof working) == nullptr) return path;
    reached = working;
  }
  std::vector<std::string> pending;
  push_names(pending, path);
  int links = 0;
  // Whether `reached` is a folder: ".." after anything else fails the open, as it must here.
  bool folder = true;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    struct stat status{};
    if (name == ".." && folder) {
      // `reached` holds no link, so its parent is the one the system goes up to.
      const auto slash = reached.find_last_of('/');
      reached.erase(slash == 0 ? 1 : slash);
      continue;
    }
    std::string next = joined(reached, name);
    if (name == ".." || ::lstat(next.c_str(), &status) != 0) {
      // Nothing past a name that is missing, unreadable or not a folder can be a link.
      reached = std::move(next);
      while (!pending.empty()) {
        reached = joined(reached, pending.back());
        pending.pop_back();
      }
      break;
    }
    if (!S_ISLNK(status.st_mode)) {
      reached = std::move(next);
      folder = S_ISDIR(status.st_mode);
      continue;
    }
    const auto target = link_target(next);
    if (++links > most_links || !target) return path;
    if (target->starts_with('/')) reached = "/";
    push_names(pending, *target);
  }
  if (links == 0) return path;
  return path.ends_with('/') && !reached.ends_with('/') ? reached + "/" : reached;
}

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
