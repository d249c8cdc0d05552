#include "account/abandoned.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace vumo::core::account::abandoned {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const std::function<bool()>*> works;
  // Read first, without the lock: most lines are written while nothing is abandoned.
  std::atomic<std::size_t> count{0};
};

// Never destroyed: a thread may write a line while the process ends.
Registry& registry() {
  static auto* const made = new Registry;
  return *made;
}

}  // namespace

Work::Work(std::function<bool()> on_its_thread) : on_its_thread_(std::move(on_its_thread)) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.works.push_back(&on_its_thread_);
  r.count.store(r.works.size());
}

Work::~Work() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.works, &on_its_thread_);
  r.count.store(r.works.size());
}

bool here() {
  Registry& r = registry();
  if (r.count.load() == 0) return false;
  std::lock_guard lock(r.mutex);
  return std::ranges::any_of(r.works, [](const auto* on_its_thread) { return (*on_its_thread)(); });
}

}  // namespace vumo::core::account::abandoned
