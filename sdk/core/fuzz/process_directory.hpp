#pragma once

// A folder of the fuzz process's own in the system's temporary directory.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_store {

namespace detail {

inline std::filesystem::path& process_directory_path() {
  static auto* path = new std::filesystem::path;  // never destroyed: the exit handler reads it
  return *path;
}

inline void remove_process_directory() {
  std::error_code ignored;
  if (!process_directory_path().empty()) std::filesystem::remove_all(process_directory_path(), ignored);
}

}  // namespace detail

// A folder of the process's own in the system's temporary directory (`prefix` names it), made
// on the first call and removed when the process exits, so that runs leave nothing behind.
inline const std::filesystem::path& process_directory(const std::string& prefix) {
  std::filesystem::path& path = detail::process_directory_path();
  if (path.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    std::atexit(detail::remove_process_directory);
  }
  return path;
}

}  // namespace fuzz_store
