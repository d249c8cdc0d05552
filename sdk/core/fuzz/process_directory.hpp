#pragma once

// A folder of the fuzz process's own in the system's temporary directory.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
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

// libFuzzer ends a run that SIGINT or SIGTERM interrupts (and one that crashes) without the
// exit handlers, and a handler of our own would take those signals from it. So a small child
// process removes the folder instead: it waits for the end of a pipe whose writing end only
// this process holds (close-on-exec, so the devnet and other programs it starts do not keep it
// open), which comes however the process ends. The child leaves the process group in a session
// of its own, so that a signal a terminal or a runner sends the whole group (SIGKILL of
// `timeout -s KILL` too) ends the process and not its remover, ignores those it could still be
// sent, and keeps no other descriptor open, so that it holds up no one reading this process's
// output. Only calls safe after fork in a process with threads are made in it.
inline void remove_when_process_ends(const std::filesystem::path& path) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
  const std::string text = path.string();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::setsid();
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    if (::dup2(ends[0], 3) < 0) ::_exit(1);
    ::close_range(4, ~0U, 0);
    const int nothing = ::open("/dev/null", O_RDWR);
    for (int standard = 0; standard < 3 && nothing >= 0; ++standard) ::dup2(nothing, standard);
    char byte;
    while (::read(3, &byte, 1) < 0 && errno == EINTR) {
    }
    ::execl("/bin/rm", "rm", "-rf", "--", text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[0]);  // the writing end stays open, unwritten, until the process ends
}

}  // namespace detail

// A folder of the process's own in the system's temporary directory (`prefix` names it), made
// on the first call and removed when the process ends, exit or signal, so that runs leave
// nothing behind.
inline const std::filesystem::path& process_directory(const std::string& prefix) {
  std::filesystem::path& path = detail::process_directory_path();
  if (path.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    detail::remove_when_process_ends(path);
    std::atexit(detail::remove_process_directory);
  }
  return path;
}

}  // namespace fuzz_store
