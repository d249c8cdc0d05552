#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::crypto {

class KeyPackage : public internal::Wrapper<vumo_key_package, vumo_key_package_destroy> {
 public:
  using Wrapper::Wrapper;
};

// owned = false borrows a handle that another object owns; the wrapper must not outlive it.
inline KeyPackage newKeyPackage(vumo_key_package* handle, bool owned) { return KeyPackage(internal::adopt, handle, owned); }
inline vumo_key_package* keyPackagePtr(const KeyPackage& value) { return value.native(); }

class Welcome : public internal::Wrapper<vumo_welcome, vumo_welcome_destroy> {
 public:
  using Wrapper::Wrapper;
};

// owned = false borrows a handle that another object owns; the wrapper must not outlive it.
inline Welcome newWelcome(vumo_welcome* handle, bool owned) { return Welcome(internal::adopt, handle, owned); }
inline vumo_welcome* welcomePtr(const Welcome& value) { return value.native(); }

}  // namespace vumo::binding::crypto
