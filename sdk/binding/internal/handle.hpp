#pragma once

#include <utility>

namespace vumo::binding::internal {

// Tag of the constructors that take over a handle the flat interface has just handed out.
// Only the binding's own packages use them.
struct Adopt {
  explicit Adopt() = default;
};
inline constexpr Adopt adopt{};

// Owner of exactly one native handle, released once with the type's destroy function.
// Move-only: a wrapper is shared by reference (or by a shared_ptr the caller makes).
// A borrowed wrapper (owned = false) releases nothing and must not outlive the owner of
// its handle.
template <class Native, void (*Destroy)(Native*)>
class Wrapper {
 public:
  Wrapper(Adopt, Native* handle, bool owned = true) noexcept : handle_(handle), owned_(owned) {}
  Wrapper(Wrapper&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), owned_(other.owned_) {}
  Wrapper& operator=(Wrapper&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, nullptr);
      owned_ = other.owned_;
    }
    return *this;
  }
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;
  ~Wrapper() { release(); }

  // The borrowed handle, for passing as an input to another flat-interface call.
  Native* native() const noexcept { return handle_; }
  bool owned() const noexcept { return owned_; }

 private:
  void release() noexcept {
    if (handle_ != nullptr && owned_) Destroy(handle_);
    handle_ = nullptr;
  }

  Native* handle_;
  bool owned_;
};

}  // namespace vumo::binding::internal
