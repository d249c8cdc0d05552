// GET /v1/org/exists at 32 connections (wrk) against the console process while 0, 1,000 and
// 10,000 login streams stand open and unanswered, with the console's RSS and thread count in
// each state. Not a test: run it by hand (build target console_login_streams_benchmark).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <memory>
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
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return "?";
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class LoginStreamsBenchmark : public ::vumo::interface::testing::DevnetAccounts {};

TEST_F(LoginStreamsBenchmark, OrgExistsUnderOpenStreams) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // the console inherits it
  const std::string secret = "s3cret-value-long-enough";
  const fs::path directory = store_path("console");
  fs::create_directories(directory / "storage");
  const std::uint16_t port = test_client::released_port();
  Process console(directory, {{"ZUB_JWT_SECRET", secret},
                              {"ZUB_ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
                              {"ZUB_VUMO_API_AUTH_KEY", "s3cret-operator-key"},
                              {"ZUB_SERVER_PORT", std::to_string(port)},
                              {"ZUB_VUMO_ENVIRONMENT", "development"},
                              {"ZUB_VUMO_RPC_URL", rpc_endpoint()},
                              {"ZUB_VUMO_OBJECT_STORE_URL", object_endpoint()},
                              {"ZUB_VUMO_RELAY_URL", message_endpoint()},
                              {"ZUB_MAX_PENDING_LOGINS", "20000"},
                              {"ZUB_LOGIN_TIMEOUT", "3600"},
                              {"LOG_LEVEL", "error"}});
  const auto serving = std::chrono::steady_clock::now() + 60s;
  while (test_client::request(port, "GET", "/").status == 0) {
    ASSERT_TRUE(console.Running()) << console.Stdout() << console.Stderr();
    ASSERT_LT(std::chrono::steady_clock::now(), serving);
    std::this_thread::sleep_for(100ms);
  }
  const std::string token = zub::auth::GenerateSessionToken("0011aa", "0022bb", secret, std::chrono::system_clock::now());
  std::vector<std::unique_ptr<login_test::EventStream>> streams;
  std::printf("%8s %10s %9s %9s %10s %8s\n", "streams", "req/s", "p50", "p99", "RSS", "threads");
  for (const std::size_t wanted : {std::size_t{0}, std::size_t{1000}, std::size_t{10000}}) {
    while (streams.size() < wanted) {
      streams.push_back(std::make_unique<login_test::EventStream>(port));
      const auto first = streams.back()->Next(30s);
      ASSERT_TRUE(first.has_value() && (*first)["status"] == "processing") << streams.size();
    }
    const std::string report = run("wrk -t4 -c32 -d10s --latency -H 'Authorization: Bearer " + token +
                                   "' http://127.0.0.1:" + std::to_string(port) + "/v1/org/exists 2>&1");
    std::smatch rate, p50, p99;
    std::regex_search(report, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))"));
    std::regex_search(report, p50, std::regex(R"(50%\s+([0-9.]+\w+))"));
    std::regex_search(report, p99, std::regex(R"(99%\s+([0-9.]+\w+))"));
    std::printf("%8zu %10s %9s %9s %10s %8s\n", wanted, rate.size() > 1 ? rate[1].str().c_str() : "?",
                p50.size() > 1 ? p50[1].str().c_str() : "?", p99.size() > 1 ? p99[1].str().c_str() : "?",
                procField(console.Pid(), "VmRSS").c_str(), procField(console.Pid(), "Threads").c_str());
    std::fflush(stdout);
    if (rate.size() < 2) std::cout << report;
  }
  EXPECT_TRUE(console.Running());
}

}  // namespace
