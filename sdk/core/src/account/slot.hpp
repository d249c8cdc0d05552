#pragma once

// One replaceable part of an account. Handlers and tasks keep the slot itself (shared), not
// its content, so they see a part installed or taken out after they were made.

#include <memory>
#include <mutex>
#include <utility>

#include "error/sdk_error.hpp"

namespace vumo::core::account {

template <class T>
class Slot {
 public:
  // Empty when the part is not (or no longer) there.
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The part, or AccountNotConfigured when the slot is empty.
  Result<std::shared_ptr<T>> require() const {
    auto value = load();
    if (!value) return fail(SdkErrorKind::AccountNotConfigured);
    return value;
  }

  void store(std::shared_ptr<T> value) {
    // The old part is released outside the lock: its destructor may do anything.
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
  }

  // Replaces `expected` with `desired` only when the slot still holds `expected`.
  bool replace_if(const std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    {
      std::lock_guard lock(mutex_);
      if (value_ != expected) return false;
      value_.swap(desired);
    }
    return true;
  }

  // Takes the part out; empty when there was none.
  std::shared_ptr<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, nullptr);
  }

 private:
  // A plain lock rather than std::atomic<std::shared_ptr>: g++ 12's version orders its
  // internal lock in a way the thread sanitizer cannot follow, and the slot is never hot.
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

template <class T>
using SharedSlot = std::shared_ptr<Slot<T>>;

template <class T>
SharedSlot<T> make_slot() {
  return std::make_shared<Slot<T>>();
}

}  // namespace vumo::core::account
