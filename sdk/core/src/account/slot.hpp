#pragma once

// One replaceable part of an account. Handlers and tasks keep the slot itself (shared), not
// its content, so they see a part installed or taken out after they were made.

#include <atomic>
#include <memory>
#include <utility>

#include "error/sdk_error.hpp"

namespace vumo::core::account {

template <class T>
class Slot {
 public:
  // Read without a lock; empty when the part is not (or no longer) there.
  std::shared_ptr<T> load() const { return value_.load(); }

  // The part, or AccountNotConfigured when the slot is empty.
  Result<std::shared_ptr<T>> require() const {
    auto value = value_.load();
    if (!value) return fail(SdkErrorKind::AccountNotConfigured);
    return value;
  }

  void store(std::shared_ptr<T> value) { value_.store(std::move(value)); }

  // Replaces `expected` with `desired` only when the slot still holds `expected`.
  bool replace_if(std::shared_ptr<T> expected, std::shared_ptr<T> desired) {
    return value_.compare_exchange_strong(expected, std::move(desired));
  }

  // Takes the part out; empty when there was none.
  std::shared_ptr<T> take() { return value_.exchange(nullptr); }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

template <class T>
using SharedSlot = std::shared_ptr<Slot<T>>;

template <class T>
SharedSlot<T> make_slot() {
  return std::make_shared<Slot<T>>();
}

}  // namespace vumo::core::account
