#pragma once

// The _async calls of one account whose completion is not posted yet. Destroy answers every
// one of them before it returns, so that no completion of an earlier call can start once it
// has; a result that comes afterwards finds its call answered and is dropped.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vumo::interface {

class OpenCalls {
 public:
  using Post = std::function<void()>;

  // Records a call; `unanswered` posts the completion it gets if destroy comes first. None
  // once sealed: the call is not to start.
  std::optional<std::uint64_t> open(Post unanswered) {
    std::lock_guard lock(mutex_);
    if (sealed_) return std::nullopt;
    const std::uint64_t id = next_++;
    open_.emplace(id, std::move(unanswered));
    return id;
  }

  // The call's own result: `post` runs, under the lock, while the call is still open, so
  // that what it posts is queued before a racing seal returns. False when answered already.
  bool settle(std::uint64_t id, const Post& post) {
    std::lock_guard lock(mutex_);
    if (open_.erase(id) == 0) return false;
    post();
    return true;
  }

  // Takes the call out to be answered on this thread, off the lock; false when answered already.
  bool claim(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return open_.erase(id) > 0;
  }

  // Answers every call still open with its `unanswered`; none opens afterwards.
  void seal() {
    std::lock_guard lock(mutex_);
    sealed_ = true;
    for (auto& [id, unanswered] : open_) unanswered();
    open_.clear();
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  bool sealed_ = false;
  std::unordered_map<std::uint64_t, Post> open_;
};

}  // namespace vumo::interface
