#pragma once

#include <functional>
#include <string_view>

namespace vumo::core::log {

// Ordered from most to least severe; a line is written when its level is at most the maximum.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// The sink is process-wide and installed once: the first call wins and later calls change
// nothing (returns false). Thread-safe.
bool install_sink(Sink sink, Level max_level);

// True when a line at this level would reach the sink; cheap enough to guard formatting.
bool enabled(Level level);

// Writes one line to the sink when enabled. `target` names the module path of the writer,
// for example "vumo_sdk::storage::connection".
void write(Level level, std::string_view target, std::string_view message);

// Between `hold_lines` and the matching `release_lines` on one thread, the lines that thread
// writes wait, in order, and reach the sink once its last hold is released. The sink is the
// application's: a line written while the library holds a store's lock would hand the
// application a thread that keeps every other thread from that store, for as long as it logs
// and for good when it exits the process from there. Pairs nest; each pair on one thread.
void hold_lines() noexcept;
void release_lines() noexcept;

// Removes the sink so that a test process can install its own; not for production code.
void reset_for_tests();

}  // namespace vumo::core::log
