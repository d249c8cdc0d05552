#include "time/ntp.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "halt/halt.hpp"
#include "log/log.hpp"
#include "time/sntp.hpp"

namespace vumo::core::time::ntp {
namespace {

using std::chrono::nanoseconds;

// Marks an empty cell: neither a synchronisation time nor an offset can be 292 years away.
constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kRefreshPeriodNs = 3600LL * 1'000'000'000LL;

// The switch, written only by enable() and disable().
std::atomic<bool> g_enabled{false};
// Unix nanoseconds at which the last refresh began; kAbsent before the first.
std::atomic<std::int64_t> g_last_sync{kAbsent};
// The offset in nanoseconds; kAbsent before the first refresh stored one.
std::atomic<std::int64_t> g_offset{kAbsent};
// Set while a background exchange loop runs, so that at most one runs at a time.
std::atomic<bool> g_exchange_running{false};
// Bumped by testing::reset() so that a loop from before the reset stores nothing.
std::atomic<std::uint64_t> g_generation{0};
std::atomic<std::int64_t> g_socket_timeout_ms{5000};
std::atomic<std::int64_t> g_retry_delay_ms{10000};
// Unix nanoseconds that network_now() answers while a test holds the clock; kAbsent otherwise.
std::atomic<std::int64_t> g_frozen{kAbsent};
std::atomic<std::int64_t> g_system_frozen{kAbsent};

constexpr const char* kLogTarget = "vumo_sdk::time::ntp";

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    const std::uint32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

enum class Source { Zero, Server };

// Reads the switch and VUMO_NTP afresh; `server` is filled for Source::Server.
Source read_settings(std::string& server) {
  if (!g_enabled.load()) return Source::Zero;
  const char* value = std::getenv("VUMO_NTP");
  if (value != nullptr && std::string_view(value) == "skip") return Source::Zero;
  if (value != nullptr && valid_utf8(value)) {
    server = value;
  } else {
    server = VUMO_NTP_DEFAULT_SERVER;
  }
  return Source::Server;
}

void store_offset(std::int64_t offset_ns) {
  // Keep the sentinel free; an offset that large is not a real measurement anyway.
  if (offset_ns == kAbsent) offset_ns = kAbsent + 1;
  g_offset.store(offset_ns);
}

// Exchanges with the server until one answer is accepted or the correction is switched
// off (or VUMO_NTP becomes "skip"), which stores a zero offset.
void exchange_loop(std::uint64_t generation) {
  halt::mark_library_thread();
  for (;;) {
    if (g_generation.load() != generation) break;
    std::string server;
    if (read_settings(server) == Source::Zero) {
      store_offset(0);
      break;
    }
    auto sample = sntp_exchange(server, std::chrono::milliseconds(g_socket_timeout_ms.load()));
    if (sample) {
      if (g_generation.load() == generation) store_offset(clock_offset(*sample).count());
      break;
    }
    log::write(log::Level::Warn, kLogTarget, "ntp lookup failed with: " + sample.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_delay_ms.load()));
  }
  if (g_generation.load() == generation) g_exchange_running.store(false);
}

void refresh() {
  std::string server;
  if (read_settings(server) == Source::Zero) {
    store_offset(0);
    return;
  }
  // The exchange may take seconds and may be retried for as long as the server stays
  // silent, so it never runs on the caller's thread; callers keep the offset in force.
  bool expected = false;
  if (!g_exchange_running.compare_exchange_strong(expected, true)) return;
  try {
    std::thread(exchange_loop, g_generation.load()).detach();
  } catch (const std::system_error& error) {
    // Without a thread the offset in force stays; the next due refresh tries again.
    g_exchange_running.store(false);
    log::write(log::Level::Warn, kLogTarget, std::string("ntp refresh could not start: ") + error.what());
  }
}

}  // namespace

std::chrono::sys_time<nanoseconds> system_now() {
  if (const std::int64_t frozen = g_system_frozen.load(); frozen != kAbsent) {
    return std::chrono::sys_time<nanoseconds>(nanoseconds(frozen));
  }
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

NetworkTime network_now() {
  if (const std::int64_t frozen = g_frozen.load(); frozen != kAbsent) return NetworkTime(nanoseconds(frozen));
  const std::int64_t entry = system_now().time_since_epoch().count();
  std::int64_t last = g_last_sync.load();
  const bool due = last == kAbsent || entry - last > kRefreshPeriodNs;
  if (due && g_last_sync.compare_exchange_strong(last, entry)) refresh();
  const std::int64_t offset = g_offset.load();
  return NetworkTime(nanoseconds(entry + (offset == kAbsent ? 0 : offset)));
}

std::int64_t unix_seconds(NetworkTime time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

bool enable() { return g_enabled.exchange(true); }
bool disable() { return g_enabled.exchange(false); }
bool is_enabled() { return g_enabled.load(); }

std::optional<std::chrono::nanoseconds> current_offset() {
  const std::int64_t offset = g_offset.load();
  if (offset == kAbsent) return std::nullopt;
  return nanoseconds(offset);
}

namespace testing {

void reset() {
  g_generation.fetch_add(1);
  g_last_sync.store(kAbsent);
  g_offset.store(kAbsent);
  // A loop still sleeping sees the new generation and leaves without storing anything.
  g_exchange_running.store(false);
}

void set_timing(std::chrono::milliseconds socket_timeout, std::chrono::milliseconds retry_delay) {
  g_socket_timeout_ms.store(socket_timeout.count());
  g_retry_delay_ms.store(retry_delay.count());
}

void expire_last_sync() {
  const std::int64_t last = g_last_sync.load();
  if (last != kAbsent) g_last_sync.store(last - kRefreshPeriodNs - 1'000'000'000);
}

void freeze(std::optional<NetworkTime> now) {
  g_frozen.store(now ? now->time_since_epoch().count() : kAbsent);
}

void freeze_system(std::optional<std::chrono::sys_time<nanoseconds>> now) {
  g_system_frozen.store(now ? now->time_since_epoch().count() : kAbsent);
}

}  // namespace testing
}  // namespace vumo::core::time::ntp
