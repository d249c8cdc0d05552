#include "log/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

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
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink();
  }
  if (sink && *sink) (*sink)(level, target, message);
}

void reset_for_tests() {
  std::lock_guard lock(sink_mutex);
  installed_sink().reset();
  max_level.store(static_cast<int>(Level::Off), std::memory_order_release);
}

}  // namespace vumo::core::log
