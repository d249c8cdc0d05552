#pragma once

// The core's one clock: the system's UTC time plus an offset measured against an NTP server.

#include <chrono>
#include <cstdint>
#include <optional>

namespace vumo::core::time::ntp {

using NetworkTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The corrected UTC time. Never fails and never waits for the network: until an offset has
// been measured the offset is zero, and a due measurement runs on a background thread.
NetworkTime network_now();

// The host's own UTC time, uncorrected: what the offset is measured against, and the time of
// checks that peers make against their own host clocks.
std::chrono::sys_time<std::chrono::nanoseconds> system_now();

// Whole Unix seconds of a network time (rounded towards the past).
std::int64_t unix_seconds(NetworkTime time);
inline std::int64_t network_now_unix_seconds() { return unix_seconds(network_now()); }

// The process-wide switch of the correction; it starts off and takes effect at the next
// refresh. Each returns the previous value.
bool enable();
bool disable();
bool is_enabled();

// The offset in force, absent before the first refresh stored one.
std::optional<std::chrono::nanoseconds> current_offset();

namespace testing {
// Forgets the last synchronisation and the offset, and cancels a running refresh, so that a
// test starts from the process's initial state. The switch is left as it is.
void reset();
// Shortens the exchange's socket time-outs and the pause between failed exchanges.
void set_timing(std::chrono::milliseconds socket_timeout, std::chrono::milliseconds retry_delay);
// Moves the last synchronisation into the past so that the next call finds a refresh due.
void expire_last_sync();
// Holds network_now() at `now` until called with nothing, so that a test decides to the
// nanosecond how much time has passed.
void freeze(std::optional<NetworkTime> now);
// Holds system_now() (and so the uncorrected time every check against the host clock reads)
// at `now` until called with nothing: a process that must rebuild the very same key packages
// and groups as another, as the fuzz targets' fixtures do, needs one instant for both.
void freeze_system(std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> now);
}  // namespace testing

}  // namespace vumo::core::time::ntp
