#pragma once

// The console executable as a child process with its own working directory and environment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sanitizer_log.hpp"

namespace console_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Process {
 public:
  // Starts the console in `directory` with exactly `environment` (plus PATH, TZ, VUMO_NTP and
  // the sanitizers' options, with a log file of its own under `directory`). Its output and
  // sanitizer logs go to `logs` (by default `directory`): another console started in the same
  // directory writes its own.
  Process(const fs::path& directory, const std::map<std::string, std::string>& environment,
          const std::vector<std::string>& arguments = {}, std::string executable = CONSOLE_EXECUTABLE,
          const fs::path& logs = {})
      : directory_(logs.empty() ? directory : logs) {
    // Everything the child needs is made before the fork: the test process runs other threads
    // (a peer account's), so the child may call nothing that allocates.
    // The SDK's clock stays on system time: no time server is asked.
    std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "TZ=UTC", "VUMO_NTP=skip"};
    for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
    for (auto& entry : vumo::testing::sanitizer_log_environment(sanitizer_prefix())) {
      env_strings.push_back(std::move(entry));
    }
    std::vector<char*> env;
    for (auto& entry : env_strings) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> argument_strings = {executable};
    argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& entry : argument_strings) argv.push_back(entry.data());
    argv.push_back(nullptr);
    const std::string out_path = (directory_ / "stdout.txt").string();
    const std::string err_path = (directory_ / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(directory.c_str()) != 0) ::_exit(127);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(executable.c_str(), argv.data(), env.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // A sanitized console reports each fault as it happens; one killed at the end never
    // reaches the exit status that would tell. An undefined-behaviour report beside
    // AddressSanitizer goes to standard error alone.
    const std::string reports = vumo::testing::sanitizer_reports(sanitizer_prefix(), {directory_ / "stderr.txt"});
    if (!reports.empty()) ADD_FAILURE() << "the console's sanitizer reports:\n" << reports.substr(0, 6000);
  }

  // Waits for the exit status (up to `limit`); -2 when it is still running. Only a console that
  // never ends takes the default two minutes, and a sanitized one on a loaded machine needs well
  // over ten seconds to give up.
  int Wait(std::chrono::milliseconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -2;
  }
  // Ends the console as a crash or an operator's kill -9 would, mid-work.
  void Kill() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }
  pid_t Pid() const { return pid_; }
  bool Running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  std::string Stdout() const { return read_file(directory_ / "stdout.txt"); }
  std::string Stderr() const { return read_file(directory_ / "stderr.txt"); }

 private:
  fs::path sanitizer_prefix() const { return directory_ / "sanitizer"; }

  fs::path directory_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace console_test
