#pragma once

#include <cstdint>

#include <vumo.h>

namespace vumo::binding::identity {

// A set of key roles, the bitwise OR of its members; passed to and from the flat interface as
// it stands. No role has the value 32.
using Role = std::uint64_t;
inline constexpr Role RoleVerification = KEY_ROLE_VERIFICATION;
inline constexpr Role RoleAssertion = KEY_ROLE_ASSERTION;
inline constexpr Role RoleAuthentication = KEY_ROLE_AUTHENTICATION;
inline constexpr Role RoleDelegation = KEY_ROLE_DELEGATION;
// The role an operation's signer must hold.
inline constexpr Role RoleInvocation = KEY_ROLE_INVOCATION;
inline constexpr Role RoleMessaging = KEY_ROLE_MESSAGING;

// How a referenced key's document is named: a document of this network, or a bare key.
using Method = std::uint16_t;
inline constexpr Method MethodIxom = 0;
inline constexpr Method MethodKey = 1;

}  // namespace vumo::binding::identity
