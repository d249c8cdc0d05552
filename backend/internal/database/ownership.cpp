#include "internal/database/ownership.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zub::database {

std::expected<FileLock, FileLock::Failure> FileLock::Take(const std::string& lock_path) {
  const int descriptor = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    const int error = errno;
    return std::unexpected(Failure{false, error, std::nullopt, lock_path + ": " + std::strerror(error)});
  }
  int locked = 0;
  do {
    locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(descriptor);
    if (error == EWOULDBLOCK) return std::unexpected(Failure{true, 0, HolderPid(lock_path), {}});
    return std::unexpected(Failure{false, error, std::nullopt, lock_path + ": " + std::strerror(error)});
  }
  // The pid of an earlier holder is replaced, never appended to.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(descriptor, 0) != 0 || ::pwrite(descriptor, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(descriptor);
    return std::unexpected(Failure{false, error, std::nullopt, lock_path + ": " + std::strerror(error)});
  }
  return FileLock(descriptor);
}

FileLock::~FileLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<long> HolderPid(const std::string& lock_path) {
  const int descriptor = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  char text[32];
  const ssize_t size = ::pread(descriptor, text, sizeof text, 0);
  ::close(descriptor);
  if (size < 2 || static_cast<std::size_t>(size) == sizeof text || text[size - 1] != '\n') return std::nullopt;
  long pid = 0;
  const auto [end, error] = std::from_chars(text, text + size - 1, pid);
  if (error != std::errc{} || end != text + size - 1 || pid <= 0) return std::nullopt;
  return pid;
}

std::string InUseMessage(const std::string& path, std::optional<long> holder) {
  return path + " is in use by another process" + (holder ? " (pid " + std::to_string(*holder) + ")" : "") +
         ": one console at a time owns its database and network stores";
}

}  // namespace zub::database
