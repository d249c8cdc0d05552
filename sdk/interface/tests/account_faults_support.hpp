#pragma once

// Accounts under faults, driven through vumo.h alone: an account whose callbacks keep what
// arrives (chat texts in order, the first key package and welcome, acknowledged content ids),
// the chat and key helpers every such test needs, an account in a child process of its own
// that a test can kill -9 and start again on the same store, and a stand-in NTP server that
// sets a child's network clock off the host's by a chosen number of seconds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <functional>
#include <latch>
#include <optional>
#include <string_view>

#include "account_faults_values.hpp"
#include "devnet_accounts.hpp"
#include "owned_handle.hpp"
#include "sanitizer_log.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface::testing {

using OwnedKey = Owned<vumo_signing_public_key, vumo_signing_public_key_destroy>;
using OwnedContent = Owned<vumo_message_content, vumo_message_content_destroy>;
using OwnedKeyPackage = Owned<vumo_key_package, vumo_key_package_destroy>;
using OwnedWelcome = Owned<vumo_welcome, vumo_welcome_destroy>;

inline OwnedKey key_of_hex(const std::string& text) {
  vumo_signing_public_key* key = nullptr;
  EXPECT_EQ(vumo_signing_public_key_decode(&key, text.data(), text.size()), STATUS_OK) << text;
  return OwnedKey(key);
}

// Sends a chat of `text` to `group`; the content id (hex), which the relay's acknowledgement
// carries back, or empty when the send failed.
inline std::string send_chat(vumo_account* account, const vumo_signing_public_key* group, const std::string& text) {
  vumo_message_content_chat_builder* builder = vumo_message_content_chat_builder_init();
  vumo_message_content_chat_builder_message(builder, text.c_str());
  vumo_message_content* made = nullptr;
  const vumo_status finished = vumo_message_content_chat_builder_finish(builder, &made);
  vumo_message_content_chat_builder_destroy(builder);
  OwnedContent content(made);
  if (finished != STATUS_OK) return {};
  const std::string id = hex_of(vumo_message_content_id(content.get()), 20);
  const vumo_status sent = vumo_account_message_send(account, group, content.get());
  EXPECT_EQ(sent, STATUS_OK) << text;
  return sent == STATUS_OK ? id : std::string();
}

// One account's callbacks: what the relay brought, in arrival order. Guarded by Seen's mutex.
struct Conversant : Seen {
  std::vector<std::string> texts;
  std::vector<std::string> acknowledged;  // content ids, hex
  OwnedKeyPackage key_package;
  OwnedWelcome welcome;

  static Conversant& of(void* user_data) { return *static_cast<Conversant*>(static_cast<Seen*>(user_data)); }
  void* user_data() { return static_cast<Seen*>(this); }

  template <class Predicate>
  bool wait_for(std::chrono::steady_clock::duration patience, Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, predicate);
  }
  bool wait_acknowledged(const std::vector<std::string>& ids) {
    return wait([&] {
      return std::ranges::all_of(ids, [&](const std::string& id) {
        return !id.empty() && std::ranges::find(acknowledged, id) != acknowledged.end();
      });
    });
  }
  int connect_count() {
    std::lock_guard lock(mutex);
    return connects;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return texts;
  }

  static vumo_account_callbacks callbacks() {
    vumo_account_callbacks made = recording_callbacks();
    made.on_message = [](void* user_data, vumo_message* message) {
      auto& seen = of(user_data);
      std::string text = chat_text_of(message);
      vumo_message_destroy(message);
      std::lock_guard lock(seen.mutex);
      seen.texts.push_back(std::move(text));
      seen.changed.notify_all();
    };
    made.on_acknowledgement = [](void* user_data, vumo_reference* reference) {
      auto& seen = of(user_data);
      std::string id = hex_of(vumo_reference_id(reference), 20);
      vumo_reference_destroy(reference);
      std::lock_guard lock(seen.mutex);
      seen.acknowledged.push_back(std::move(id));
      seen.changed.notify_all();
    };
    made.on_key_package = [](void* user_data, vumo_key_package* key_package) {
      auto& seen = of(user_data);
      std::lock_guard lock(seen.mutex);
      if (!seen.key_package) seen.key_package.reset(key_package);
      else vumo_key_package_destroy(key_package);
      seen.changed.notify_all();
    };
    made.on_welcome = [](void* user_data, vumo_welcome* welcome) {
      auto& seen = of(user_data);
      std::lock_guard lock(seen.mutex);
      if (!seen.welcome) seen.welcome.reset(welcome);
      else vumo_welcome_destroy(welcome);
      seen.changed.notify_all();
    };
    return made;
  }
};

// An account whose on_connect holds, when `hold` is set, until the test releases it; every
// other callback records as Conversant does.
struct HoldingConnect : Conversant {
  bool hold = false;
  std::latch release{1};
  bool returned = false;  // under the mutex

  static HoldingConnect& of(void* user_data) { return *static_cast<HoldingConnect*>(static_cast<Seen*>(user_data)); }

  static void connected(void* user_data) {
    auto& self = of(user_data);
    record_connect(user_data);
    if (!self.hold) return;
    self.release.wait();
    std::lock_guard lock(self.mutex);
    self.returned = true;
    self.changed.notify_all();
  }
  static vumo_account_callbacks callbacks() {
    vumo_account_callbacks made = Conversant::callbacks();
    made.on_connect = connected;
    return made;
  }
};

// The completions of the _async calls a test makes, for a recorder whose static
// `record(user_data, status)` counts an answer: each frees what its completion hands over and
// records the status.
template <class Recorder>
struct CompletionAdapters {
  static void with_status(void* user_data, vumo_status status) { Recorder::record(user_data, status); }
  static void with_key(void* user_data, vumo_status status, vumo_signing_public_key* key) {
    vumo_signing_public_key_destroy(key);
    Recorder::record(user_data, status);
  }
  static void with_document(void* user_data, vumo_status status, vumo_identity_document* document) {
    vumo_identity_document_destroy(document);
    Recorder::record(user_data, status);
  }
  static void with_scan(void* user_data, vumo_status status, vumo_document_scan_result* result) {
    vumo_document_scan_result_destroy(result);
    Recorder::record(user_data, status);
  }
};

// An account in a process of its own (account_faults_child), spoken to in lines: it reads
// commands on its standard input and writes what happens on its standard output, which a
// thread of this object collects.
class ChildAccount {
 public:
  struct Options {
    std::string store_path;
    std::string stall_on = "-";     // the chat text whose callback never returns
    std::string log_filter = "-";   // log lines holding this text are passed on
    int clock_shift = 0;            // seconds the network clock runs off the host's
    std::string ntp_server;         // host:port answering with that shift
  };

  ChildAccount(const std::string& program, const std::vector<std::string>& endpoints, const Options& options) {
    std::vector<std::string> args{program};
    args.insert(args.end(), endpoints.begin(), endpoints.end());
    args.insert(args.end(), {options.store_path, options.stall_on, options.log_filter,
                             std::to_string(options.clock_shift)});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Killed in the middle of its work, the child never reaches the exit status that would
    // tell of a sanitizer report: its reports go to files of its own, read once it is gone.
    sanitizer_prefix_ = options.store_path + ".sanitizer";
    std::vector<std::string> variables = vumo::testing::sanitizer_log_environment(sanitizer_prefix_);
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::string_view(*variable).starts_with("VUMO_NTP=")) continue;
      if (vumo::testing::is_sanitizer_options_entry(*variable)) continue;
      variables.emplace_back(*variable);
    }
    if (!options.ntp_server.empty()) variables.push_back("VUMO_NTP=" + options.ntp_server);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Read with its logs: an undefined-behaviour report may go to standard error alone.
    const std::string errors = vumo::testing::sanitizer_stderr_path(sanitizer_prefix_).string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0) << program;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    commands_ = in[1];
    reader_ = std::thread([this, output = out[0]] { collect(output); });
  }

  ~ChildAccount() {
    if (commands_ >= 0) ::close(commands_);
    // An account that stalled ends at once when its input closes; any other shuts down first.
    const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(20s);
    while (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill_now();
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (reader_.joinable()) reader_.join();
    EXPECT_EQ(vumo::testing::sanitizer_reports(sanitizer_prefix_), "") << "the child account's sanitizer reports";
  }
  ChildAccount(const ChildAccount&) = delete;
  ChildAccount& operator=(const ChildAccount&) = delete;

  void command(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(commands_, text.data(), text.size()), static_cast<ssize_t>(text.size())) << line;
  }

  // SIGKILL, as a crash would end it: nothing of its memory reaches the store.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::size_t line_count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  // The index of the first line from `from` on that `matches`; nullopt (a failure) after
  // `patience` or once the child's output ended.
  std::optional<std::size_t> find(const std::function<bool(const std::string&)>& matches, const std::string& what,
                                  std::size_t from = 0, std::chrono::steady_clock::duration patience = vumo::test::scaled(20s)) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, patience, [&] {
      for (std::size_t i = from; i < lines_.size() && !found; ++i) {
        if (matches(lines_[i])) found = i;
      }
      return found || ended_;
    });
    if (!found) {
      std::string last;
      for (std::size_t i = lines_.size() > 10 ? lines_.size() - 10 : 0; i < lines_.size(); ++i) last += "\n  " + lines_[i];
      ADD_FAILURE() << "the child wrote no " << what << "; its last lines:" << last;
    }
    return found;
  }
  // The rest of the first line from `from` on that starts with `prefix`.
  std::optional<std::string> wait_line(const std::string& prefix, std::size_t from = 0) {
    const auto found = find([&](const std::string& line) { return line.starts_with(prefix); }, prefix, from);
    if (!found) return std::nullopt;
    std::lock_guard lock(mutex_);
    return lines_[*found].substr(prefix.size());
  }
  // The index just past the first log line from `from` on that holds `text`; line_count()
  // when there is none.
  std::size_t log_after(const std::string& text, std::size_t from = 0) {
    const auto found = find([&](const std::string& line) { return line.starts_with("log ") && line.find(text) != line.npos; },
                            "log line holding \"" + text + "\"", from);
    return found ? *found + 1 : line_count();
  }
  // Every line that starts with `prefix`, less the prefix, in order.
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

 private:
  void collect(int output) {
    FILE* stream = ::fdopen(output, "r");
    char buffer[8192];
    while (std::fgets(buffer, sizeof buffer, stream) != nullptr) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
    std::fclose(stream);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::string sanitizer_prefix_;
  pid_t pid_ = -1;
  int commands_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

// An SNTP server on 127.0.0.1 whose clock runs `shift` seconds off the host's; the process
// told of it through VUMO_NTP (with the network clock switched on) takes that offset.
class ShiftedTimeServer {
 public:
  explicit ShiftedTimeServer(int shift) : shift_(shift) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~ShiftedTimeServer() {
    stop_ = true;
    server_.join();
    ::close(socket_);
  }
  ShiftedTimeServer(const ShiftedTimeServer&) = delete;
  ShiftedTimeServer& operator=(const ShiftedTimeServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static void put_u64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) at[i] = static_cast<std::uint8_t>(value);
  }

  void serve() {
    constexpr std::uint64_t era_offset = 2208988800ULL;  // 1900 to 1970
    while (!stop_) {
      pollfd waiting{socket_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 48> request{};
      sockaddr_in client{};
      socklen_t client_length = sizeof client;
      if (::recvfrom(socket_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&client),
                     &client_length) != 48) {
        continue;
      }
      std::array<std::uint8_t, 48> reply{};
      reply[0] = 0x24;  // no leap warning, version 4, server
      reply[1] = 2;     // stratum
      reply[12] = 'G';
      reply[13] = 'P';
      reply[14] = 'S';
      std::copy(request.begin() + 40, request.end(), reply.begin() + 24);  // originate: the request's transmit
      const auto now = std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(shift_);
      const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
      const auto fraction = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count() * 4.294967296);
      const std::uint64_t stamp = ((static_cast<std::uint64_t>(seconds.count()) + era_offset) << 32) | fraction;
      put_u64(reply.data() + 32, stamp);
      put_u64(reply.data() + 40, stamp);
      ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client), client_length);
    }
  }

  int shift_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace vumo::interface::testing
