#pragma once

// Accounts driven only through vumo.h, configured against a devnet process of the test's own
// (relay, rpc and object services on 127.0.0.1, ephemeral ports), each on its own store in a
// temporary directory. The devnet runs in its own process: its rpc server and libvumo.so
// would otherwise both register the same generated messages with the one protobuf library.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../../core/tests/account/sanitizer_log.hpp"
#include "vumo.h"
#include "vumo/test/scaled.hpp"

extern char** environ;

namespace vumo::interface::testing {

using namespace std::chrono_literals;

// Whether no account holds `store`: the test takes its flock on a description of its own and
// lets it go at once.
inline bool store_free(const std::string& store) {
  const int descriptor = ::open((store + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool taken = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
  ::close(descriptor);
  return taken;
}

// Waits until no account holds `store`: a destroyed account's inbox callback still running
// keeps it until it has returned and its message is retired.
inline bool store_freed(const std::string& store, std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!store_free(store)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What one account's callbacks saw; the callbacks run on the account's own threads.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int connects = 0;
  std::vector<vumo_status> disconnects;
  std::vector<std::thread::id> callback_threads;

  template <class Predicate>
  bool wait(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), predicate);
  }
};

// The log sink is process-wide: every account of this binary hands the same one, at debug.
// A test may have it do more with each line, on the thread that writes it.
struct LogLines {
  std::mutex mutex;
  std::vector<std::pair<vumo_log_level, std::string>> lines;
  std::shared_ptr<const std::function<void(const std::string&)>> also;
};

inline LogLines& log_lines() {
  static LogLines lines;
  return lines;
}

inline void record_log(vumo_log_entry* entry) {
  auto& lines = log_lines();
  const std::string text = vumo_log_entry_args(entry);
  std::shared_ptr<const std::function<void(const std::string&)>> also;
  {
    std::lock_guard lock(lines.mutex);
    lines.lines.emplace_back(vumo_log_entry_level(entry), text);
    also = lines.also;
  }
  vumo_log_entry_destroy(entry);
  if (also) (*also)(text);
}

inline void record_connect(void* user_data) {
  auto* seen = static_cast<Seen*>(user_data);
  std::lock_guard lock(seen->mutex);
  ++seen->connects;
  seen->callback_threads.push_back(std::this_thread::get_id());
  seen->changed.notify_all();
}

inline void record_disconnect(void* user_data, vumo_status status) {
  auto* seen = static_cast<Seen*>(user_data);
  std::lock_guard lock(seen->mutex);
  seen->disconnects.push_back(status);
  seen->changed.notify_all();
}

inline void drop_reference(void*, vumo_reference* reference) { vumo_reference_destroy(reference); }
inline void drop_error(void*, vumo_reference* reference, vumo_status) { vumo_reference_destroy(reference); }
inline void drop_message(void*, vumo_message* message) { vumo_message_destroy(message); }
inline void drop_commit(void*, vumo_commit* commit) { vumo_commit_destroy(commit); }
inline void drop_key_package(void*, vumo_key_package* key_package) { vumo_key_package_destroy(key_package); }
inline void drop_welcome(void*, vumo_welcome* welcome) { vumo_welcome_destroy(welcome); }

inline vumo_account_callbacks recording_callbacks() {
  vumo_account_callbacks callbacks{};
  callbacks.on_connect = record_connect;
  callbacks.on_disconnect = record_disconnect;
  callbacks.on_acknowledgement = drop_reference;
  callbacks.on_error = drop_error;
  callbacks.on_message = drop_message;
  callbacks.on_commit = drop_commit;
  callbacks.on_key_package = drop_key_package;
  callbacks.on_welcome = drop_welcome;
  callbacks.on_log = record_log;
  return callbacks;
}

class DevnetAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("vumo_interface_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    devnet_logs_ = directory_.string() + "_devnet";
    std::filesystem::remove_all(devnet_logs_);
    std::filesystem::create_directories(devnet_logs_);
    startDevnet();
  }
  void TearDown() override {
    stopDevnet(SIGTERM);
    // Every devnet of the test, a restarted or killed one included, wrote its reports there.
    const std::string reports = ::vumo::testing::sanitizer_reports(devnet_logs_ / "sanitizer");
    if (!reports.empty()) ADD_FAILURE() << "the devnet's sanitizer reports:\n" << reports.substr(0, 20000);
    std::filesystem::remove_all(devnet_logs_);
    std::filesystem::remove_all(directory_);
  }

  // Starts the devnet with `devnet_flags_` and reads the ports it bound.
  void startDevnet() {
    std::vector<std::string> args{VUMO_DEVNET};
    args.insert(args.end(), devnet_flags_.begin(), devnet_flags_.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Its sanitizer reports go to files of its own (sanitizer_log.hpp), read at TearDown: one
    // that a test stops otherwise than with SIGTERM tells of them by no exit status.
    std::vector<std::string> variables = ::vumo::testing::sanitizer_log_environment((devnet_logs_ / "sanitizer").string());
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!::vumo::testing::is_sanitizer_options_entry(*variable)) variables.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Read with its logs: an undefined-behaviour report may go to standard error alone.
    const std::string errors = ::vumo::testing::sanitizer_stderr_path(devnet_logs_ / "sanitizer").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_EQ(::posix_spawn(&devnet_, VUMO_DEVNET, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    devnet_output_ = ::fdopen(out[0], "r");
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, devnet_output_), nullptr);
    std::smatch ports;
    const std::string first(line);
    ASSERT_TRUE(std::regex_search(first, ports,
                                  std::regex(R"(rpc=(\d+) object=(\d+) relay=(\d+)(?: issuer=([0-9a-f]{66}))?)")))
        << first;
    rpc_port_ = ports[1].str();
    object_port_ = ports[2].str();
    relay_port_ = ports[3].str();
    issuer_address_ = ports[4].str();
  }
  // Ends the devnet with `signal` and waits for it; its exit status, or -1. On SIGTERM the
  // devnet stops its services and exits with status 0: any other end fails the test (under
  // ThreadSanitizer a report shows only as status 66 at the end, and a report in the devnet's
  // shutdown comes after everything the test checked).
  int stopDevnet(int signal) {
    int status = -1;
    if (devnet_ > 0) {
      ::kill(devnet_, signal);
      ::waitpid(devnet_, &status, 0);
      devnet_ = -1;
      if (signal == SIGTERM && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        ADD_FAILURE() << "the devnet did not exit with status 0 on SIGTERM: "
                      << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status)));
      }
    }
    if (devnet_output_ != nullptr) std::fclose(devnet_output_);
    devnet_output_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string store_path(const std::string& name) const { return (directory_ / name).string(); }
  std::string rpc_endpoint() const { return "http://127.0.0.1:" + rpc_port_ + "/"; }
  std::string object_endpoint() const { return "http://127.0.0.1:" + object_port_ + "/"; }
  std::string message_endpoint() const { return "ws://127.0.0.1:" + relay_port_ + "/"; }
  // The devnet's development credential issuer: its route and its 66-character address.
  std::string issuer_endpoint() const { return object_endpoint() + "development/credentials"; }
  const std::string& issuer_address() const { return issuer_address_; }

  vumo_status configure(vumo_account* account, const std::string& store_path, Seen& seen) {
    const vumo_account_callbacks made = recording_callbacks();
    return configure_with(account, store_path, &made, &seen);
  }

  vumo_status configure_with(vumo_account* account, const std::string& store_path,
                             const vumo_account_callbacks* callbacks, void* user_data) {
    std::vector<std::uint8_t> key(32, 0x5a);
    return vumo_account_configure(account, rpc_endpoint().c_str(), object_endpoint().c_str(),
                                  message_endpoint().c_str(), store_path.c_str(), key.data(), key.size(), LOG_DEBUG,
                                  callbacks, user_data);
  }

  // Configured on the store `name`, and connected to the relay.
  vumo_account* connected(const std::string& name, Seen& seen) {
    vumo_account* account = vumo_account_init();
    EXPECT_EQ(configure(account, store_path(name), seen), STATUS_OK);
    EXPECT_TRUE(seen.wait([&] { return seen.connects >= 1; }));
    return account;
  }

  // The devnet's command line; a fixture that needs fixed ports or a known issuer sets it
  // before SetUp.
  std::vector<std::string> devnet_flags_{"--rpc-port", "0", "--object-port", "0", "--relay-port", "0"};
  pid_t devnet_ = -1;
  FILE* devnet_output_ = nullptr;
  std::string rpc_port_;
  std::string object_port_;
  std::string relay_port_;
  std::string issuer_address_;
  std::filesystem::path directory_;
  std::filesystem::path devnet_logs_;
};

// An _async call's completion: how often it ran, on which thread, and what it got.
template <class Result>
struct Completed {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  vumo_status status = STATUS_UNKNOWN;
  std::thread::id thread;
  std::unique_ptr<Result> result;

  void record(vumo_status given, Result* made) {
    std::lock_guard lock(mutex);
    ++calls;
    status = given;
    result.reset(made);
    thread = std::this_thread::get_id();
    changed.notify_all();
  }
  bool wait_once() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(20s), [&] { return calls >= 1; });
  }
  static void status_only(void* user_data, vumo_status given) { static_cast<Completed*>(user_data)->record(given, nullptr); }
  static void with_result(void* user_data, vumo_status given, Result* made) {
    static_cast<Completed*>(user_data)->record(given, made);
  }
};

struct Nothing {};
using StatusCompleted = Completed<Nothing>;

// The bytes of a key handle.
inline std::vector<std::uint8_t> bytes_of(const vumo_signing_public_key* key) {
  std::vector<std::uint8_t> bytes(33);
  EXPECT_EQ(vumo_signing_public_key_as_bytes(key, bytes.data(), bytes.size()), STATUS_OK);
  return bytes;
}

}  // namespace vumo::interface::testing
