// The network-time switch through vumo.h, in a process of its own: switched on before the
// clock's first use, that first use measures against the NTP server named by VUMO_NTP (here a
// stand-in on 127.0.0.1) without waiting for it, and the measured offset then applies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "vumo.h"
#include "vumo/test/scaled.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kServerAhead = 1000;  // seconds the stand-in server's clock runs ahead
constexpr uint64_t kNtpEraOffset = 2208988800ULL;

int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

TEST(ValuesBasicNetworkTime, SwitchedOnBeforeFirstUseMeasuresAgainstTheServer) {
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const timeval receive_limit{10, 0};
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
  ::setenv("VUMO_NTP", ("127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(), 1);

  vumo_ntp_enable();
  const int64_t before = system_seconds();
  const int64_t first = vumo_ntp_now();  // starts the measurement, does not wait for it
  EXPECT_LE(before, first);
  EXPECT_LE(first, system_seconds());

  std::array<uint8_t, 48> request{};
  sockaddr_in client{};
  socklen_t client_length = sizeof client;
  const auto got = ::recvfrom(server, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&client),
                              &client_length);
  ASSERT_EQ(got, 48) << "the first use asks the server";

  std::array<uint8_t, 48> reply{};
  reply[0] = 0x24;  // no leap warning, version 4, server
  reply[1] = 2;     // stratum
  reply[12] = 'G';
  reply[13] = 'P';
  reply[14] = 'S';
  std::copy(request.begin() + 40, request.end(), reply.begin() + 24);  // originate = the request's transmit
  const uint64_t server_now = static_cast<uint64_t>(system_seconds() + kServerAhead) + kNtpEraOffset;
  put_u64(reply.data() + 32, server_now << 32);
  put_u64(reply.data() + 40, server_now << 32);
  ASSERT_EQ(::sendto(server, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client), client_length), 48);
  ::close(server);

  // The offset lands when the background exchange stores it; until then the clock reads the
  // system time, so watch for the jump within a bound.
  const auto deadline = std::chrono::steady_clock::now() + vumo::test::scaled(10s);
  int64_t corrected = vumo_ntp_now();
  while (corrected - system_seconds() < kServerAhead / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    corrected = vumo_ntp_now();
  }
  EXPECT_NEAR(static_cast<double>(corrected - system_seconds()), static_cast<double>(kServerAhead), 2.0);
  vumo_ntp_disable();
}

}  // namespace
