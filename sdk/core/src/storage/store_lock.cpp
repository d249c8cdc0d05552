#include "storage/store_lock.hpp"

#include <unistd.h>

#include <utility>

#include "lockfile/lock_file.hpp"
#include "log/log.hpp"

namespace vumo::core::storage {

namespace {

constexpr std::string_view log_target = "vumo_sdk::storage::store_lock";

// A path beginning with "file:" is a file of that name like any other (the store opens it so),
// held and refused alike.
bool takes_no_lock(std::string_view store_path) { return store_path == ":memory:"; }

}  // namespace

// Named from the file reached, so that a store reached through symbolic links has one lock
// whichever of its names an account gives.
std::string lock_path(std::string_view store_path) {
  return lockfile::reached_file(std::string(store_path)) + ".lock";
}

Result<StoreLock> StoreLock::acquire(std::string_view store_path) {
  if (store_path.find('\0') != std::string_view::npos || store_path.empty()) {
    return fail(SdkErrorKind::StorageCantOpen);
  }
  if (takes_no_lock(store_path)) return StoreLock();
  auto taken = lockfile::take(lock_path(store_path));
  if (!taken) {
    if (!taken.error().held) return fail(SdkErrorKind::StorageCantOpen);
    log::write(log::Level::Warn, log_target, "storage: the store is held by another account");
    return fail(SdkErrorKind::StorageLocked);
  }
  return StoreLock(*taken);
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

std::optional<pid_t> read_lock_holder(const std::string& lock_file) { return lockfile::read_holder(lock_file); }

}  // namespace vumo::core::storage
