// The console process under load, not a test: run it by hand (build target
// console_login_streams_benchmark).
// - OrgExistsUnderOpenStreams: GET /v1/org/exists at 32 connections (wrk) while 0, 1,000 and
//   10,000 login streams stand open and unanswered, with the console's RSS and thread count in
//   each state (CONSOLE_STREAMS overrides the largest count).
// - MemoryAfterConnectionBursts: the console's RSS at rest, after each of 20 rounds of 10,000
//   short connections held at once, and a moment after the last (CONSOLE_BURST_ROUNDS and
//   CONSOLE_BURST_CONNECTIONS override the figures).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>

#include "../api/test_client.hpp"
#include "../login/event_stream_client.hpp"
#include "console_process.hpp"
#include "devnet_accounts.hpp"
#include "internal/domain/auth/jwt.hpp"

namespace {

using console_test::Process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string procField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "?";
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ignored;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored); it != fs::directory_iterator(); ++it) ++count;
  return count;
}

std::size_t setting(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : fallback;
}

// wrk's event loop ignores any descriptor at or above its size (a few per connection): a
// child that inherited the thousands of descriptors open here would get sockets past it and
// never send a request. Nothing open here passes to a child.
void closeOnExec() {
  std::vector<int> descriptors;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) descriptors.push_back(std::stoi(entry.path().filename()));
  for (const int fd : descriptors) {
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

std::string run(const std::string& command) {
  closeOnExec();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class ConsoleBenchmark : public ::vumo::interface::testing::DevnetAccounts {
 protected:
  const std::string secret_ = "s3cret-value-long-enough";

  // The console on a port of its own, serving; extra settings in `environment`.
  std::unique_ptr<Process> StartConsole(const std::map<std::string, std::string>& environment, std::uint16_t& port) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // the console inherits it
    const fs::path directory = store_path("console");
    fs::create_directories(directory / "storage");
    port = test_client::released_port();
    std::map<std::string, std::string> settings = {{"ZUB_JWT_SECRET", secret_},
                                                   {"ZUB_ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
                                                   {"ZUB_VUMO_API_AUTH_KEY", "s3cret-operator-key"},
                                                   {"ZUB_SERVER_PORT", std::to_string(port)},
                                                   {"ZUB_VUMO_ENVIRONMENT", "development"},
                                                   {"ZUB_VUMO_RPC_URL", rpc_endpoint()},
                                                   {"ZUB_VUMO_OBJECT_STORE_URL", object_endpoint()},
                                                   {"ZUB_VUMO_RELAY_URL", message_endpoint()},
                                                   {"LOG_LEVEL", "error"}};
    for (const auto& [name, value] : environment) settings[name] = value;
    // The allocator's settings pass through, to compare its behaviour under them.
    for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_TRIM_THRESHOLD_", "GLIBC_TUNABLES"}) {
      if (const char* value = std::getenv(name)) settings[name] = value;
    }
    auto console = std::make_unique<Process>(directory, settings);
    const auto serving = std::chrono::steady_clock::now() + 60s;
    while (test_client::request(port, "GET", "/").status == 0) {
      EXPECT_TRUE(console->Running()) << console->Stdout() << console->Stderr();
      if (!console->Running() || std::chrono::steady_clock::now() > serving) return nullptr;
      std::this_thread::sleep_for(100ms);
    }
    return console;
  }

  std::string Token() const {
    return zub::auth::GenerateSessionToken("0011aa", "0022bb", secret_, std::chrono::system_clock::now());
  }
};

TEST_F(ConsoleBenchmark, OrgExistsUnderOpenStreams) {
  std::uint16_t port = 0;
  const auto console = StartConsole({{"ZUB_MAX_PENDING_LOGINS", "20000"}, {"ZUB_LOGIN_TIMEOUT", "3600"}}, port);
  ASSERT_NE(console, nullptr);
  const std::string token = Token();
  // Each login makes its QR code before its first event: streams are opened this many at a
  // time, so the console's workers make them side by side.
  constexpr std::size_t kInFlight = 128;
  std::vector<std::unique_ptr<login_test::EventStream>> streams;
  std::printf("%8s %10s %9s %9s %12s %8s %6s\n", "streams", "req/s", "p50", "p99", "RSS", "threads", "fds");
  for (const std::size_t wanted : {std::size_t{0}, std::size_t{1000}, setting("CONSOLE_STREAMS", 10000)}) {
    const auto opening = std::chrono::steady_clock::now();
    const std::size_t before = streams.size();
    const auto failed = login_test::OpenStreams(port, streams, wanted, kInFlight, 60s);
    ASSERT_FALSE(failed.has_value()) << *failed;
    if (streams.size() > before) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
      std::printf("  (%zu streams opened in %.1f s: %.0f/s)\n", streams.size() - before, seconds,
                  static_cast<double>(streams.size() - before) / seconds);
    }
    const std::string report = run("wrk -t4 -c32 -d10s --latency -H 'Authorization: Bearer " + token +
                                   "' http://127.0.0.1:" + std::to_string(port) + "/v1/org/exists 2>&1");
    std::smatch rate, p50, p99;
    std::regex_search(report, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))"));
    std::regex_search(report, p50, std::regex(R"(50%\s+([0-9.]+\w+))"));
    std::regex_search(report, p99, std::regex(R"(99%\s+([0-9.]+\w+))"));
    std::printf("%8zu %10s %9s %9s %12s %8s %6zu\n", wanted, rate.size() > 1 ? rate[1].str().c_str() : "?",
                p50.size() > 1 ? p50[1].str().c_str() : "?", p99.size() > 1 ? p99[1].str().c_str() : "?",
                procField(console->Pid(), "VmRSS").c_str(), procField(console->Pid(), "Threads").c_str(),
                openDescriptors(console->Pid()));
    std::fflush(stdout);
    if (rate.size() < 2 || report.find("Non-2xx") != std::string::npos) std::cout << report;
  }
  streams.clear();
  std::this_thread::sleep_for(2s);
  std::printf("%8s %10s %9s %9s %12s %8s %6zu\n", "closed", "", "", "", procField(console->Pid(), "VmRSS").c_str(),
              procField(console->Pid(), "Threads").c_str(), openDescriptors(console->Pid()));
  EXPECT_TRUE(console->Running());
}

// One round: `count` connections opened and each sent a request, so that all are held at
// once, then every answer read and every connection closed. The number answered.
std::size_t burst(std::uint16_t port, std::size_t count, const std::string& request) {
  std::vector<int> connections;
  connections.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = test_client::connect_local(port);
    if (fd < 0) break;
    test_client::send_all(fd, request);
    connections.push_back(fd);
  }
  std::size_t answered = 0;
  for (const int fd : connections) {
    if (test_client::receive_some(fd, 10s).starts_with("HTTP/1.1 ")) ++answered;
    ::close(fd);
  }
  return answered;
}

TEST_F(ConsoleBenchmark, MemoryAfterConnectionBursts) {
  std::uint16_t port = 0;
  const auto console = StartConsole({}, port);
  ASSERT_NE(console, nullptr);
  const std::size_t rounds = setting("CONSOLE_BURST_ROUNDS", 20);
  const std::size_t connections = setting("CONSOLE_BURST_CONNECTIONS", 10000);
  const std::string request = "GET /v1/org/exists HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + Token() + "\r\n\r\n";
  const auto line = [&](const std::string& state) {
    std::printf("%-14s %12s %8s %6zu\n", state.c_str(), procField(console->Pid(), "VmRSS").c_str(),
                procField(console->Pid(), "Threads").c_str(), openDescriptors(console->Pid()));
    std::fflush(stdout);
  };
  std::printf("%-14s %12s %8s %6s\n", "state", "RSS", "threads", "fds");
  line("at rest");
  for (std::size_t round = 1; round <= rounds; ++round) {
    const std::size_t answered = burst(port, connections, request);
    EXPECT_EQ(answered, connections) << "round " << round;
    line("round " + std::to_string(round));
  }
  const auto last_round = std::chrono::steady_clock::now();
  for (const int seconds : {1, 6}) {
    std::this_thread::sleep_until(last_round + std::chrono::seconds(seconds));
    line("idle " + std::to_string(seconds) + " s");
  }
  EXPECT_TRUE(console->Running());
}

}  // namespace
