// The console process over its connection cap (ZUB_MAX_CONNECTIONS): the connections over it
// are closed at once, and the console's own log tells the operator so, at most once a second
// however fast they come.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "../api/test_client.hpp"
#include "console_process.hpp"
#include "devnet_accounts.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using console_test::Process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWarning = "level=WARN msg=\"connection refused\" error=\"too many connections\"\n";
const std::string kIndex = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

enum class Outcome { Answered, Closed, Silent };

// Sends `request` on a new connection and reads the response head: answered, closed by the
// console without an answer, or nothing within the wait. The connection stays open in `fd`.
Outcome exchange(std::uint16_t port, const std::string& request, int& fd) {
  fd = test_client::connect_local(port);
  if (fd < 0) return Outcome::Closed;
  if (!test_client::send_all(fd, request)) return Outcome::Closed;
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(5s);
  while (received.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Outcome::Silent;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return Outcome::Closed;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return Outcome::Answered;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

class ConnectionCapTest : public ::vumo::interface::testing::DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    console_ = directory_ / "console";
    fs::create_directories(console_ / "storage");
    port_ = test_client::released_port();
  }

  // A console in "development" on the test's devnet, at the default log level.
  std::map<std::string, std::string> settings() const {
    return {{"ZUB_JWT_SECRET", "s3cret-value-long-enough"},
            {"ZUB_ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
            {"ZUB_VUMO_API_AUTH_KEY", "s3cret-operator-key"},
            {"ZUB_SERVER_PORT", std::to_string(port_)},
            {"ZUB_VUMO_ENVIRONMENT", "development"},
            {"ZUB_VUMO_RPC_URL", rpc_endpoint()},
            {"ZUB_VUMO_OBJECT_STORE_URL", object_endpoint()},
            {"ZUB_VUMO_RELAY_URL", message_endpoint()}};
  }

  fs::path console_;
  std::uint16_t port_ = 0;
};

TEST_F(ConnectionCapTest, ConnectionsOverTheCapAreClosedAndTheConsoleLogSaysSo) {
  auto environment = settings();
  environment["ZUB_MAX_CONNECTIONS"] = "1";
  Process console(console_, environment);

  // The one place: taken by a connection the console answers, held open (keep-alive). Until the
  // console serves, and while the connection of an earlier try still holds the place, a try
  // finds nothing or is refused.
  int held = -1;
  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(60s);
  while (true) {
    if (exchange(port_, kIndex, held) == Outcome::Answered) break;
    if (held >= 0) ::close(held);
    held = -1;
    ASSERT_TRUE(console.Running()) << console.Stdout() << console.Stderr();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the console did not serve\n" << console.Stdout();
    std::this_thread::sleep_for(20ms);
  }

  int refused = -1;
  EXPECT_EQ(exchange(port_, kIndex, refused), Outcome::Closed) << "a connection over the cap was not closed";
  ::close(refused);
  // Logged before the refused connection is closed.
  const std::string log = console.Stdout();
  EXPECT_NE(log.find(kWarning), std::string::npos) << log;

  // A burst of refusals, as an attack would bring, logs at most one line a second.
  const std::size_t before = count(log, kWarning);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(exchange(port_, kIndex, refused), Outcome::Closed);
    ::close(refused);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t logged = count(console.Stdout(), kWarning) - before;
  EXPECT_LE(logged, static_cast<std::size_t>(std::ceil(seconds)) + 1) << "in " << seconds << " s\n" << console.Stdout();

  ::close(held);
  EXPECT_TRUE(console.Running());
}

}  // namespace
