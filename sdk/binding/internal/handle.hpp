#pragma once

#include <memory>
#include <utility>

namespace vumo::binding::internal {

// Tag of the constructors that take over a handle the flat interface has just handed out.
// Only the binding's own packages use them.
struct Adopt {
  explicit Adopt() = default;
};
inline constexpr Adopt adopt{};

// Owner of exactly one native handle, released once with the type's destroy function when
// the last wrapper holding it is gone. Not copyable: a wrapper is shared by reference (or by
// a shared_ptr the caller makes). A move leaves the source holding the handle as well, so a
// moved-from wrapper still answers for the object and never hands the flat interface a null
// handle; the handle is released after the last of them.
// A borrowed wrapper (owned = false) releases nothing and must not outlive the owner of
// its handle.
template <class Native, void (*Destroy)(Native*)>
class Wrapper {
 public:
  Wrapper(Adopt, Native* handle, bool owned = true) : handle_(handle, Release{owned}), owned_(owned) {}
  Wrapper(Wrapper&& other) noexcept : handle_(other.handle_), owned_(other.owned_) {}
  Wrapper& operator=(Wrapper&& other) noexcept {
    handle_ = other.handle_;
    owned_ = other.owned_;
    return *this;
  }
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;
  ~Wrapper() = default;

  // The borrowed handle, for passing as an input to another flat-interface call.
  Native* native() const noexcept { return handle_.get(); }
  bool owned() const noexcept { return owned_; }

 private:
  struct Release {
    bool owned;
    void operator()(Native* handle) const noexcept {
      if (handle != nullptr && owned) Destroy(handle);
    }
  };

  std::shared_ptr<Native> handle_;
  bool owned_;
};

}  // namespace vumo::binding::internal
