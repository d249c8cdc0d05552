#include "time/ntp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "time/sntp.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vumo::core::time::ntp;
namespace log = vumo::core::log;
namespace ntp_testing = vumo::core::time::ntp::testing;

std::int64_t system_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

int udp_socket_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A stand-in NTP server on 127.0.0.1. Each request is answered according to `mode`; the
// server's clock runs `skew` ahead of the system clock.
class FakeNtpServer {
 public:
  enum class Mode { Answer, Silent, SpoofThenAnswer, SpoofOnly, WrongOriginateOnly };

  explicit FakeNtpServer(Mode mode, std::chrono::seconds skew = 1000s) : mode_(mode), skew_(skew) {
    fd_ = udp_socket_on_loopback();
    spoof_fd_ = udp_socket_on_loopback();
    thread_ = std::thread([this] { run(); });
  }
  ~FakeNtpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(spoof_fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_of(fd_)); }
  int requests() const { return requests_.load(); }

  // Set by a test while the server thread already runs, so they are atomics.
  std::atomic<std::uint8_t> first_byte = 0x24;  // leap 0, version 4, mode 4
  std::atomic<std::uint8_t> stratum = 2;
  std::atomic<std::array<std::uint8_t, 4>> reference{{'G', 'P', 'S', 0}};

 private:
  std::array<std::uint8_t, 48> reply_for(std::uint64_t originate, std::chrono::seconds skew) const {
    std::array<std::uint8_t, 48> r{};
    r[0] = first_byte;
    r[1] = stratum;
    const auto reference_id = reference.load();
    std::copy(reference_id.begin(), reference_id.end(), r.begin() + 12);
    put_u64(r.data() + 24, originate);
    const auto now = system_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(skew).count();
    put_u64(r.data() + 32, to_ntp_timestamp(now));
    put_u64(r.data() + 40, to_ntp_timestamp(now + 1000));
    return r;
  }

  void run() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      std::array<std::uint8_t, 64> request{};
      sockaddr_in client{};
      socklen_t len = sizeof client;
      const auto got = ::recvfrom(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
      if (got != 48 || request[0] != 0x13) continue;
      ++requests_;
      const std::uint64_t originate = get_u64(request.data() + 40);
      auto send = [&](int fd, const std::array<std::uint8_t, 48>& r) {
        ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&client), len);
      };
      switch (mode_) {
        case Mode::Answer:
          send(fd_, reply_for(originate, skew_));
          break;
        case Mode::Silent:
          break;
        case Mode::SpoofThenAnswer:
          send(spoof_fd_, reply_for(originate, -5000s));
          send(fd_, reply_for(originate + 1, -5000s));
          send(fd_, reply_for(originate, skew_));
          break;
        case Mode::SpoofOnly:
          send(spoof_fd_, reply_for(originate, -5000s));
          break;
        case Mode::WrongOriginateOnly:
          send(fd_, reply_for(originate ^ 0xffff, -5000s));
          break;
      }
    }
  }

  Mode mode_;
  std::chrono::seconds skew_;
  int fd_ = -1;
  int spoof_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(Sntp, TimestampConversionAndOffset) {
  const std::int64_t t = 1'700'000'000'123'456'789;
  const std::uint64_t ntp = to_ntp_timestamp(t);
  EXPECT_EQ(ntp >> 32, 1'700'000'000u + 2'208'988'800u);
  EXPECT_LE(std::llabs(from_ntp_timestamp(ntp) - t), 1);
  // After the 2036 era roll-over the seconds field restarts near zero.
  const std::int64_t after_2036 = 2'200'000'000LL * 1'000'000'000LL;
  EXPECT_LE(std::llabs(from_ntp_timestamp(to_ntp_timestamp(after_2036)) - after_2036), 1);

  EXPECT_EQ(clock_offset({0, 10, 12, 2}).count(), 10);
  // Halving truncates towards zero.
  EXPECT_EQ(clock_offset({0, 1, 0, 0}).count(), 0);
  EXPECT_EQ(clock_offset({0, -3, 0, 0}).count(), -1);
}

TEST(SystemClock, FreezeSystemHoldsTheHostClockUntilReleased) {
  const std::chrono::sys_time<std::chrono::nanoseconds> instant{std::chrono::seconds(1'750'000'000)};
  ntp_testing::freeze_system(instant);
  EXPECT_EQ(system_now(), instant);
  EXPECT_EQ(system_now(), instant);
  ntp_testing::freeze_system(std::nullopt);
  EXPECT_GT(system_now(), instant + std::chrono::hours(24));
}

TEST(Sntp, ExchangeWithLoopbackServer) {
  FakeNtpServer server(FakeNtpServer::Mode::Answer, 1000s);
  auto sample = sntp_exchange(server.address(), 2000ms);
  ASSERT_TRUE(sample.has_value()) << sample.error();
  EXPECT_NEAR(static_cast<double>(clock_offset(*sample).count()), 1e12, 5e8);
}

TEST(Sntp, IgnoresSpoofedRepliesAndTimesOut) {
  {
    FakeNtpServer server(FakeNtpServer::Mode::SpoofThenAnswer, 1000s);
    auto sample = sntp_exchange(server.address(), 2000ms);
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_NEAR(static_cast<double>(clock_offset(*sample).count()), 1e12, 5e8);
  }
  for (auto mode : {FakeNtpServer::Mode::SpoofOnly, FakeNtpServer::Mode::WrongOriginateOnly,
                    FakeNtpServer::Mode::Silent}) {
    FakeNtpServer server(mode);
    auto sample = sntp_exchange(server.address(), 150ms);
    ASSERT_FALSE(sample.has_value());
    EXPECT_EQ(sample.error(), "receive timed out");
    EXPECT_EQ(server.requests(), 1);
  }
  EXPECT_FALSE(sntp_exchange("no-port-here", 100ms).has_value());
}

TEST(Sntp, RefusesImplausibleReplies) {
  struct Case {
    std::uint8_t first_byte;
    std::uint8_t stratum;
    std::array<std::uint8_t, 4> reference;
    bool accepted;
  };
  const Case cases[] = {
      {0x24, 2, {1, 2, 3, 4}, true},        {0x24, 1, {'G', 'P', 'S', 0}, true},
      {0x1c, 15, {0, 0, 0, 0}, true},       {0x24, 0, {'G', 'P', 'S', 0}, false},
      {0x24, 16, {0, 0, 0, 0}, false},      {0x24, 1, {'X', 'Y', 'Z', 0}, false},
      {0x2c, 2, {0, 0, 0, 0}, false},       {0x04, 2, {0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    FakeNtpServer server(FakeNtpServer::Mode::Answer);
    server.first_byte = c.first_byte;
    server.stratum = c.stratum;
    server.reference = c.reference;
    auto sample = sntp_exchange(server.address(), 1000ms);
    EXPECT_EQ(sample.has_value(), c.accepted) << int(c.first_byte) << " " << int(c.stratum);
  }
}

class NetworkClock : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    log::install_sink(
        [this](log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          if (level == log::Level::Warn && target == "vumo_sdk::time::ntp") warnings_.emplace_back(message);
        },
        log::Level::Warn);
    ntp_testing::set_timing(100ms, 20ms);
    ntp_testing::reset();
    disable();
    ::unsetenv("VUMO_NTP");
  }
  void TearDown() override {
    disable();
    ntp_testing::reset();
    ::unsetenv("VUMO_NTP");
    log::reset_for_tests();
  }

  // Polls for the offset a background refresh stores; never long.
  std::optional<std::chrono::nanoseconds> wait_for_offset() {
    for (int i = 0; i < 400 && !current_offset(); ++i) std::this_thread::sleep_for(5ms);
    return current_offset();
  }

  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

double seconds_from_system(NetworkTime t) { return static_cast<double>(t.time_since_epoch().count() - system_ns()) / 1e9; }

TEST_F(NetworkClock, OffIsSystemTimeAndRefreshesToZero) {
  EXPECT_FALSE(current_offset().has_value());
  EXPECT_NEAR(seconds_from_system(network_now()), 0.0, 1.0);
  ASSERT_TRUE(current_offset().has_value());
  EXPECT_EQ(current_offset()->count(), 0);
  ntp_testing::expire_last_sync();
  EXPECT_NEAR(seconds_from_system(network_now()), 0.0, 1.0);
  EXPECT_EQ(unix_seconds(NetworkTime(std::chrono::nanoseconds(-1))), -1);
  EXPECT_EQ(unix_seconds(NetworkTime(std::chrono::nanoseconds(1'999'999'999))), 1);
}

TEST_F(NetworkClock, SkipKeepsSystemTime) {
  FakeNtpServer server(FakeNtpServer::Mode::Answer);
  ::setenv("VUMO_NTP", "skip", 1);
  enable();
  EXPECT_NEAR(seconds_from_system(network_now()), 0.0, 1.0);
  EXPECT_EQ(current_offset()->count(), 0);
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(NetworkClock, OnMeasuresInTheBackgroundAndSwitchWaitsForNextRefresh) {
  FakeNtpServer server(FakeNtpServer::Mode::Answer, 1000s);
  ::setenv("VUMO_NTP", server.address().c_str(), 1);

  // Switched on after the first refresh: nothing changes until the next one is due.
  EXPECT_NEAR(seconds_from_system(network_now()), 0.0, 1.0);
  enable();
  EXPECT_NEAR(seconds_from_system(network_now()), 0.0, 1.0);
  EXPECT_EQ(server.requests(), 0);

  ntp_testing::expire_last_sync();
  const auto before = std::chrono::steady_clock::now();
  network_now();  // never waits for the exchange
  EXPECT_LT(std::chrono::steady_clock::now() - before, vumo::test::scaled(50ms));
  for (int i = 0; i < 400 && (!current_offset() || current_offset()->count() == 0); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_NEAR(static_cast<double>(current_offset()->count()), 1e12, 5e8);
  EXPECT_NEAR(seconds_from_system(network_now()), 1000.0, 1.0);

  // Switching off keeps the measured offset until the next refresh stores zero.
  disable();
  EXPECT_NEAR(seconds_from_system(network_now()), 1000.0, 1.0);
  ntp_testing::expire_last_sync();
  EXPECT_NEAR(seconds_from_system(network_now()), 0.0, 1.0);
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(NetworkClock, SilentServerNeverBlocksCallersAndSwitchingOffEndsRetries) {
  FakeNtpServer server(FakeNtpServer::Mode::Silent);
  ::setenv("VUMO_NTP", server.address().c_str(), 1);
  // A receive wait far longer than the callers may take, so that a slow machine (or a
  // sanitizer build) cannot blur "does not wait for the exchange" into "waited for it".
  ntp_testing::set_timing(1000ms, 20ms);
  enable();
  const auto before = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  std::atomic<int> near_system{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (std::abs(seconds_from_system(network_now())) < 1.0) ++near_system;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, vumo::test::scaled(800ms));
  EXPECT_EQ(near_system.load(), 4);
  EXPECT_FALSE(current_offset().has_value());

  for (int i = 0; i < 800 && server.requests() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(server.requests(), 2);  // retried after a failed exchange
  disable();
  auto offset = wait_for_offset();
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->count(), 0);
  const auto lines = warnings();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "ntp lookup failed with: receive timed out");
}

}  // namespace
