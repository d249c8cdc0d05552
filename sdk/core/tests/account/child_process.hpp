#pragma once

// A program run in a child process for the tests that kill it with SIGKILL: its standard
// output comes through a pipe, line by line; its standard error is appended to a log file,
// and its sanitizer reports go to files beside it (`sanitizer_reports` reads both). The extra
// environment entries come first, ahead of the test's own environment, so that a secret
// handed that way does not show in the process list.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sanitizer_log.hpp"

extern char** environ;

namespace vumo::testing {

// The child's side: every byte of `text` written to `descriptor`, across interruptions.
inline bool write_all(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(descriptor, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment_entries, const std::string& log_path)
      : log_path_(log_path), sanitizer_prefix_(log_path + ".sanitizer") {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end_ = ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment(environment_entries);
    for (auto& entry : sanitizer_log_environment(sanitizer_prefix_)) environment.push_back(std::move(entry));
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!is_sanitizer_options_entry(*variable)) environment.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
      pid_ = -1;
      kill_now();
      throw std::runtime_error("cannot start " + program);
    }
  }
  ~ChildProcess() { kill_now(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child printed; none when it ended or stayed silent for `patience`.
  std::optional<std::string> next_line(std::chrono::milliseconds patience) {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd watched{read_end_, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Sends `signal` to the child while it has not been waited for.
  bool signal(int number) const { return pid_ > 0 && ::kill(pid_, number) == 0; }

  // The child's wait status once it has ended, within `patience`; none while it still runs
  // (it is then left running). Its remaining output can still be read.
  std::optional<int> wait_for_end(std::chrono::milliseconds patience) {
    if (pid_ <= 0) return std::nullopt;
    const int watched = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (watched < 0) return std::nullopt;
    pollfd ended{watched, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&ended, 1, static_cast<int>(patience.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(watched);
    int status = 0;
    if (ready <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }

  // What the sanitizers reported in this child and the earlier ones on the same log file;
  // complete once the child has ended.
  std::string sanitizer_reports() const { return vumo::testing::sanitizer_reports(sanitizer_prefix_, {log_path_}); }

  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (read_end_ >= 0) {
      ::close(read_end_);
      read_end_ = -1;
    }
  }

 private:
  std::string log_path_;
  std::string sanitizer_prefix_;
  pid_t pid_ = -1;
  int read_end_ = -1;
  std::string pending_;
};

}  // namespace vumo::testing
