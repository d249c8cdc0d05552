/*
 * Asks an NTP server for the time over UDP and works out how far the host clock is off. An
 * exchange sends one request stamped with the host's time, waits for the reply that echoes this
 * stamp, and returns four times in Unix nanoseconds, from which clock_offset computes the
 * correction. The two timestamp converters translate between Unix nanoseconds and NTP's 64-bit
 * format of seconds and binary fraction. Each exchange opens its own socket, keeps nothing
 * afterwards and blocks its thread; retrying is left to the caller.
 */
#include "time/sntp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "time/ntp.hpp"

namespace vumo::core::time::ntp {
namespace {

// The NTP header without extensions. The code uses the reference identifier at byte 12 and the
// originate, receive and transmit timestamps at 24, 32 and 40.
constexpr std::size_t kPacketSize = 48;
// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr std::int64_t kNtpUnixDelta = 2'208'988'800;

// Reference identifiers of primary sources (stratum 1) that are accepted.
constexpr std::array<std::string_view, 27> kPrimarySources = {
    "GOES", "GPS", "GAL",  "PPS",  "IRIG", "WWVB", "DCF",  "HBG",  "MSF", "JJY",  "LORC", "TDF",  "CHU", "WWV",
    "WWVH", "NIST", "ACTS", "USNO", "PTB",  "LOCL", "CESM", "RBDM", "OMEG", "DCN", "TSP",  "DTS",  "ATOM"};

// Owns the descriptor and closes it on every return path of the exchange. Copying is deleted
// because two owners would close it twice. The constructor cannot report failure, so fd() has to
// be tested for a negative value.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Call it directly after the failing call, before anything else can overwrite errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// NTP fields are big-endian; shifting byte by byte gives the same result on any host and needs no
// alignment.
std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void write_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

// The identifier fills four bytes without a terminator: "GOES" uses them all, "GPS" is followed by
// one zero, and a letter after a zero is refused.
bool known_primary_source(const std::uint8_t* id) {
  std::size_t length = 0;
  while (length < 4 && id[length] != 0) ++length;
  // The code is padded with zero bytes; nothing may follow the padding.
  for (std::size_t i = length; i < 4; ++i) {
    if (id[i] != 0) return false;
  }
  const std::string_view code(reinterpret_cast<const char*>(id), length);
  for (auto known : kPrimarySources) {
    if (known == code) return true;
  }
  return false;
}

std::expected<sockaddr_in, std::string> resolve(std::string_view server) {
  // Splits at the last colon; a missing colon, an empty host or an empty port is refused before
  // any lookup.
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == server.size()) {
    return std::unexpected("invalid server address, expected host:port");
  }
  const std::string host(server.substr(0, colon));
  const std::string port(server.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // This lookup may block, and the exchange's timeout does not bound it.
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) return std::unexpected(std::string("resolve failed: ") + ::gai_strerror(rc));
  sockaddr_in address{};
  // Only the first address found is used. The AF_INET hint is what makes it a sockaddr_in, and it
  // is copied out before the list is freed.
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  return address;
}

}  // namespace

std::chrono::nanoseconds clock_offset(const SntpSample& s) {
  // Differences of times within centuries of each other fit easily in 64 bits.
  const std::int64_t sum = (s.receive - s.originate) + (s.transmit - s.destination);
  return std::chrono::nanoseconds(sum / 2);
}

std::uint64_t to_ntp_timestamp(std::int64_t unix_nanoseconds) {
  std::int64_t seconds = unix_nanoseconds / 1'000'000'000;
  std::int64_t nanos = unix_nanoseconds % 1'000'000'000;
  // Division truncates towards zero, but the fraction must not be negative: -1 ns becomes second
  // -1 plus 999,999,999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  // The cast wraps to 32 bits when era 0 ends in 2036; from_ntp_timestamp undoes this.
  const auto ntp_seconds = static_cast<std::uint32_t>(seconds + kNtpUnixDelta);
  // The shifted value stays below 2^62, since nanos is under 2^30. Half a second, 500,000,000,
  // gives 2^31.
  const auto fraction = static_cast<std::uint32_t>((static_cast<std::uint64_t>(nanos) << 32) / 1'000'000'000);
  return (static_cast<std::uint64_t>(ntp_seconds) << 32) | fraction;
}

std::int64_t from_ntp_timestamp(std::uint64_t ntp_timestamp) {
  std::int64_t seconds = static_cast<std::int64_t>(ntp_timestamp >> 32);
  // Era 1 starts in 2036; small second counts belong to it (valid from 1968 to 2104).
  if (seconds < (std::int64_t{1} << 31)) seconds += std::int64_t{1} << 32;
  const std::uint64_t fraction = ntp_timestamp & 0xffffffffu;
  // Both conversions round down, so a round trip can lose a nanosecond: 1 ns becomes fraction 4,
  // which reads back as 0.
  const auto nanos = static_cast<std::int64_t>((fraction * 1'000'000'000) >> 32);
  return (seconds - kNtpUnixDelta) * 1'000'000'000 + nanos;
}

std::expected<SntpSample, std::string> sntp_exchange(std::string_view server, std::chrono::milliseconds timeout) {
  Socket socket;
  if (socket.fd() < 0) return std::unexpected(errno_text("socket"));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(errno_text("bind"));
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // The receive timeout backs up poll, which may report a datagram that recvfrom then does not
  // find; without it that call could block past the deadline.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(errno_text("setsockopt"));
  }

  // Resolved before the request is stamped, so that lookup time does not count as network delay.
  auto server_address = resolve(server);
  if (!server_address) return std::unexpected(server_address.error());

  std::array<std::uint8_t, kPacketSize> request{};
  request[0] = 0x13;  // leap indicator 0, version 2, mode 3 (client)
  // Uses the uncorrected clock, because the offset is measured against it. The stamp also
  // identifies the reply further down.
  const std::uint64_t transmit = to_ntp_timestamp(system_now().time_since_epoch().count());
  write_u64(request.data() + 40, transmit);
  if (::sendto(socket.fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&*server_address),
               sizeof *server_address) != static_cast<ssize_t>(request.size())) {
    return std::unexpected(errno_text("send"));
  }

  // One deadline covers the whole wait, so dropped packets do not extend it: a stray at 2 s of a 5
  // s timeout leaves 3 s. The steady clock is unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This also keeps a negative wait from poll, which would take it as no limit.
    if (left.count() <= 0) return std::unexpected("receive timed out");
    pollfd pfd{socket.fd(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("poll"));
    }
    if (ready == 0) return std::unexpected("receive timed out");

    std::array<std::uint8_t, kPacketSize> reply{};
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = ::recvfrom(socket.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                   &from_length);
    // Read right after the receive, so that the checks below do not add to the measured delay.
    const std::int64_t arrived = system_now().time_since_epoch().count();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(errno_text("receive"));
    }
    // Only the server we asked may answer, and only to this request: anything else is
    // somebody's guess and is dropped while we keep waiting.
    if (from_length != sizeof from || from.sin_family != AF_INET ||
        from.sin_addr.s_addr != server_address->sin_addr.s_addr || from.sin_port != server_address->sin_port) {
      continue;
    }
    if (static_cast<std::size_t>(got) < kPacketSize) continue;
    // A server copies the request's transmit timestamp into the originate field, so a reply to
    // another request differs here and is dropped.
    if (read_u64(reply.data() + 24) != transmit) continue;

    const unsigned version = (reply[0] >> 3) & 0x7;
    const unsigned stratum = reply[1];
    // From here on the reply is known to answer this request, so a bad field ends the exchange
    // instead of being skipped.
    if (version < 1 || version > 4) return std::unexpected("invalid version " + std::to_string(version));
    // Stratum 0 marks a message that carries no time, and 16 an unsynchronised server.
    if (stratum == 0 || stratum > 15) return std::unexpected("invalid stratum " + std::to_string(stratum));
    // Only at stratum 1 is the identifier a source code in letters; at higher strata it refers to
    // the upstream server, so it is not compared.
    if (stratum == 1 && !known_primary_source(reply.data() + 12)) {
      return std::unexpected("unknown reference identifier of a primary source");
    }
    return SntpSample{from_ntp_timestamp(transmit), from_ntp_timestamp(read_u64(reply.data() + 32)),
                      from_ntp_timestamp(read_u64(reply.data() + 40)), arrived};
  }
}

}  // namespace vumo::core::time::ntp
