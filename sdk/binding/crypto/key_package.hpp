#pragma once

#include <optional>

#include <vumo.h>

#include "internal/handle.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::crypto {

// The MLS key package by which a party offers to start an encrypted conversation.
class KeyPackage : public internal::Wrapper<vumo_key_package, vumo_key_package_destroy> {
 public:
  using Wrapper::Wrapper;

  // A new key each call.
  signing::PublicKey FromAddress() const;
  // None for an out-of-band offer, which names no recipient.
  std::optional<signing::PublicKey> ToAddress() const;
};

// owned = false borrows a handle that another object owns; the wrapper must not outlive it.
inline KeyPackage newKeyPackage(vumo_key_package* handle, bool owned) { return KeyPackage(internal::adopt, handle, owned); }
inline vumo_key_package* keyPackagePtr(const KeyPackage& value) { return value.native(); }

// The MLS welcome by which a party is admitted to a conversation.
class Welcome : public internal::Wrapper<vumo_welcome, vumo_welcome_destroy> {
 public:
  using Wrapper::Wrapper;

  // New keys each call.
  signing::PublicKey FromAddress() const;
  signing::PublicKey ToAddress() const;
};

// owned = false borrows a handle that another object owns; the wrapper must not outlive it.
inline Welcome newWelcome(vumo_welcome* handle, bool owned) { return Welcome(internal::adopt, handle, owned); }
inline vumo_welcome* welcomePtr(const Welcome& value) { return value.native(); }

}  // namespace vumo::binding::crypto
