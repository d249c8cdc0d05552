#include "storage/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "log/log.hpp"

namespace vumo::core::storage {

namespace {

constexpr std::string_view log_target = "vumo_sdk::storage::store_lock";

bool takes_no_lock(std::string_view store_path) {
  return store_path == ":memory:" || store_path.starts_with("file:");
}

}  // namespace

std::string lock_path(std::string_view store_path) { return std::string(store_path) + ".lock"; }

Result<StoreLock> StoreLock::acquire(std::string_view store_path) {
  if (store_path.find('\0') != std::string_view::npos || store_path.empty()) {
    return fail(SdkErrorKind::StorageCantOpen);
  }
  if (takes_no_lock(store_path)) return StoreLock();
  const std::string path = lock_path(store_path);
  // No following a link planted under the lock's name: the holder truncates what it opens.
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) return fail(SdkErrorKind::StorageCantOpen);
  StoreLock lock(descriptor);
  struct stat status{};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return fail(SdkErrorKind::StorageCantOpen);
  int locked = 0;
  do {
    locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      log::write(log::Level::Warn, log_target, "storage: the store is held by another account");
      return fail(SdkErrorKind::StorageLocked);
    }
    return fail(SdkErrorKind::StorageCantOpen);
  }
  // Only the name of the holder: the lock holds whether or not it is written. Written over
  // the last holder's, then cut to its length: emptying the file first would have ext4 flush
  // it to disk at close, as it does for a file rewritten by truncation.
  const std::string holder = std::to_string(::getpid()) + "\n";
  if (::pwrite(descriptor, holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size()) ||
      ::ftruncate(descriptor, static_cast<off_t>(holder.size())) != 0) {
    log::write(log::Level::Warn, log_target, "storage: could not write the holder into the store's lock file");
  }
  return lock;
}

StoreLock::StoreLock(StoreLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() { release(); }

// Closing the only descriptor of its open file description drops the flock.
void StoreLock::release() noexcept {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

std::optional<pid_t> read_lock_holder(const std::string& lock_file) {
  const int descriptor = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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
  return pid;
}

}  // namespace vumo::core::storage
