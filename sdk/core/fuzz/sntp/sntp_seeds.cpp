// Writes the seeds of the SNTP reply target into the directory given: replies as servers of
// stratum 1 (with a reference identifier) and 2 send them, with times from the real encoder.
#include <string>
#include <vector>

#include "seed_files.hpp"
#include "time/sntp.hpp"

namespace {

void put(std::vector<std::uint8_t>& packet, std::size_t at, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) packet[at + static_cast<std::size_t>(7 - i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> reply(std::uint8_t stratum, const char* reference, std::int64_t now) {
  using vumo::core::time::ntp::to_ntp_timestamp;
  std::vector<std::uint8_t> packet(1 + 48, 0);
  packet[0] = 0;  // echo the request's transmit timestamp
  packet[1] = 0x24;  // leap 0, version 4, mode 4 (server)
  packet[2] = stratum;
  packet[3] = 6;
  packet[4] = 0xec;
  for (std::size_t i = 0; i < 4 && reference[i] != 0; ++i) packet[13 + i] = static_cast<std::uint8_t>(reference[i]);
  put(packet, 1 + 16, to_ntp_timestamp(now - 60'000'000'000));
  put(packet, 1 + 32, to_ntp_timestamp(now + 1'500'000));
  put(packet, 1 + 40, to_ntp_timestamp(now + 1'700'000));
  return packet;
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  const std::int64_t now = 1'750'000'000'000'000'000;
  fuzz_seeds::write(*directory / "stratum-1", reply(1, "GPS", now));
  fuzz_seeds::write(*directory / "stratum-2", reply(2, "\xc0\x00\x02\x01", now));
  // An era-1 server time, as servers will send after 2036.
  fuzz_seeds::write(*directory / "era-1", reply(3, "\x0a\x00\x00\x01", 2'100'000'000'000'000'000));
  return 0;
}
