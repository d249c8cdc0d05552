// An SNTP reply comes from the network in one datagram. A responder on loopback answers each
// request with the input: the first byte says whether it echoes the request's transmit
// timestamp as the reply's originate timestamp (as a real server does, so that the checks
// behind that one are reached), the rest is the reply. A well-formed reply follows it, as when
// a stray datagram arrives before the server's answer: the exchange ends on whichever it
// accepts or refuses first, without waiting for its time-out. A reply is refused with an error
// or gives a sample whose offset the clock can apply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "time/ntp.hpp"
#include "time/sntp.hpp"

namespace {

using namespace vumo::core::time::ntp;

struct Responder {
  int fd = -1;
  std::uint16_t port = 0;
};

Responder& responder() {
  static Responder instance = [] {
    Responder r;
    r.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (r.fd < 0 || ::bind(r.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    r.port = ntohs(address.sin_port);
    return r;
  }();
  return instance;
}

// Answers the one request that `sntp_exchange` sends.
void answer(const Responder& r, const std::uint8_t* data, std::size_t size) {
  pollfd ready{r.fd, POLLIN, 0};
  if (::poll(&ready, 1, 2000) <= 0) return;
  std::array<std::uint8_t, 48> request{};
  sockaddr_in client{};
  socklen_t length = sizeof client;
  const ssize_t got = ::recvfrom(r.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
  if (got != static_cast<ssize_t>(request.size())) return;
  std::vector<std::uint8_t> reply(data + 1, data + size);
  if (data[0] % 2 == 0 && reply.size() >= 32) std::memcpy(reply.data() + 24, request.data() + 40, 8);
  ::sendto(r.fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&client), length);
  std::array<std::uint8_t, 48> genuine{};
  genuine[0] = 0x24;  // version 4, server
  genuine[1] = 2;     // stratum 2
  std::memcpy(genuine.data() + 24, request.data() + 40, 8);
  std::memcpy(genuine.data() + 32, request.data() + 40, 8);
  std::memcpy(genuine.data() + 40, request.data() + 40, 8);
  ::sendto(r.fd, genuine.data(), genuine.size(), 0, reinterpret_cast<const sockaddr*>(&client), length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1024) return 0;
  const Responder& r = responder();
  std::thread server(answer, std::cref(r), data, size);
  auto sample = sntp_exchange("127.0.0.1:" + std::to_string(r.port), std::chrono::milliseconds(2000));
  server.join();
  if (!sample) return 0;
  const auto offset = clock_offset(*sample);
  (void)unix_seconds(NetworkTime(system_now().time_since_epoch() + offset));
  return 0;
}
