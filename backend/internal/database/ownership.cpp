#include "internal/database/ownership.hpp"

#include <unistd.h>

#include <cstring>

#include "lock_file.hpp"

namespace zub::database {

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

}  // namespace zub::database
