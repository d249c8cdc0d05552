#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::credential {

class Credential : public internal::Wrapper<vumo_credential, vumo_credential_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Credential newCredential(vumo_credential* handle) { return Credential(internal::adopt, handle); }
inline vumo_credential* credentialPtr(const Credential& value) { return value.native(); }

class VerifiableCredential : public internal::Wrapper<vumo_verifiable_credential, vumo_verifiable_credential_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline VerifiableCredential newVerifiableCredential(vumo_verifiable_credential* handle) { return VerifiableCredential(internal::adopt, handle); }
inline vumo_verifiable_credential* verifiableCredentialPtr(const VerifiableCredential& value) { return value.native(); }

class Address : public internal::Wrapper<vumo_credential_address, vumo_credential_address_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Address newAddress(vumo_credential_address* handle) { return Address(internal::adopt, handle); }
inline vumo_credential_address* addressPtr(const Address& value) { return value.native(); }

}  // namespace vumo::binding::credential
