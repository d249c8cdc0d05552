#include "log/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vumo::core::log {

namespace {
// The sink is replaced only under `sink_mutex`; writers copy the shared pointer under it
// and call the sink outside, so a slow sink never blocks installation or other writers.
// Nothing here is ever destroyed (the mutex and the level have no destructor, the sink's holder
// is never freed): library threads may still write while the process ends, after the exit
// handler, when statics with a destructor are destroyed.
std::mutex sink_mutex;
std::atomic<int> max_level{static_cast<int>(Level::Off)};

std::shared_ptr<const Sink>& installed_sink() {
  static auto* const sink = new std::shared_ptr<const Sink>;
  return *sink;
}

struct HeldLine {
  Level level;
  std::string target;
  std::string message;
};
// This thread's holds, and the lines written under them, made on the first such line. Plain
// pointers and counts: a thread-local with a destructor would be destroyed on the exiting
// thread before the exit handlers, which may still log on it.
thread_local int holds = 0;
thread_local std::vector<HeldLine>* held_lines = nullptr;

void to_sink(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink();
  }
  if (sink && *sink) (*sink)(level, target, message);
}
}  // namespace

bool install_sink(Sink sink, Level level) {
  std::lock_guard lock(sink_mutex);
  if (installed_sink()) return false;
  installed_sink() = std::make_shared<const Sink>(std::move(sink));
  max_level.store(static_cast<int>(level), std::memory_order_release);
  return true;
}

bool enabled(Level level) {
  return level != Level::Off && static_cast<int>(level) <= max_level.load(std::memory_order_acquire);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  if (holds > 0) {
    if (held_lines == nullptr) held_lines = new std::vector<HeldLine>;
    held_lines->push_back({level, std::string(target), std::string(message)});
    return;
  }
  to_sink(level, target, message);
}

void hold_lines() noexcept { ++holds; }

void release_lines() noexcept {
  if (--holds > 0) return;
  // Taken out first: the sink may begin a hold of its own on this thread, with lines of its own.
  const std::unique_ptr<std::vector<HeldLine>> lines(std::exchange(held_lines, nullptr));
  if (!lines) return;
  for (const auto& line : *lines) {
    // Whoever released the hold is ending a store transaction and must not be cut short by
    // the sink: a sink that throws loses that line alone.
    try {
      to_sink(line.level, line.target, line.message);
    } catch (...) {
    }
  }
}

void reset_for_tests() {
  std::lock_guard lock(sink_mutex);
  installed_sink().reset();
  max_level.store(static_cast<int>(Level::Off), std::memory_order_release);
}

}  // namespace vumo::core::log
