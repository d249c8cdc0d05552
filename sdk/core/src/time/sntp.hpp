#pragma once

// One SNTP exchange (RFC 5905 packet format) over UDP/IPv4.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vumo::core::time::ntp {

// The four timestamps of an exchange, in nanoseconds since the Unix epoch.
struct SntpSample {
  std::int64_t originate;    // T1: our transmit time, echoed by the server
  std::int64_t receive;      // T2: server receive time
  std::int64_t transmit;     // T3: server transmit time
  std::int64_t destination;  // T4: our time when the reply arrived
};

// ((T2 - T1) + (T3 - T4)) / 2, truncated towards zero.
std::chrono::nanoseconds clock_offset(const SntpSample& sample);

// NTP timestamp (seconds since 1900 and a 2^-32 fraction) to and from Unix nanoseconds.
std::uint64_t to_ntp_timestamp(std::int64_t unix_nanoseconds);
std::int64_t from_ntp_timestamp(std::uint64_t ntp_timestamp);

// Sends one client request to `server` ("host:port") and waits up to `timeout` for the
// reply. Datagrams from any other address, or whose originate timestamp is not the
// request's transmit timestamp, are ignored. The error is a text for the log.
std::expected<SntpSample, std::string> sntp_exchange(std::string_view server, std::chrono::milliseconds timeout);

}  // namespace vumo::core::time::ntp
