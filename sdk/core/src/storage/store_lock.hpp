#pragma once

// Keeps a store to one account at a time, across the accounts of this process and of every
// other: two accounts on one file would each take a share of its messages.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "error/sdk_error.hpp"

namespace vumo::core::storage {

// The file beside the store that its lock is taken on: `<store path>.lock`, of the file the path
// reaches through symbolic links (see lockfile::reached_file).
std::string lock_path(std::string_view store_path);

// The lock file of `lock_path(store)` (see lockfile/lock_file.hpp), held from `acquire` until
// the lock is destroyed or its process ends: its own file, never a descriptor of the store,
// whose close would drop the engine's POSIX locks on the store in this process. Move-only.
// ":memory:" holds nothing; every other path, one beginning with "file:" too, names a file.
class StoreLock {
 public:
  // StorageLocked when another holder, in this process or another, has the store;
  // StorageCantOpen when the lock file cannot be opened or created (as the store's own open
  // would answer for a missing folder or no access).
  static Result<StoreLock> acquire(std::string_view store_path);

  StoreLock() = default;
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  bool held() const noexcept { return descriptor_ >= 0; }

 private:
  explicit StoreLock(int descriptor) noexcept : descriptor_(descriptor) {}
  void release() noexcept;

  int descriptor_ = -1;
};

// The process id the last holder wrote into the lock file at `lock_file`, while a process of
// that id runs; none when the file is missing, empty or not in the holder's format, or that
// process has ended (see lockfile::read_holder).
std::optional<pid_t> read_lock_holder(const std::string& lock_file);

}  // namespace vumo::core::storage
