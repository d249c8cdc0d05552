#pragma once

#include <vumo.h>

#include "internal/handle.hpp"

namespace vumo::binding::credential {

// A licence carries nothing the flat interface reads; exchange tracking passes none.
struct License {};

class Presentation : public internal::Wrapper<vumo_presentation, vumo_presentation_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Presentation newPresentation(vumo_presentation* handle) { return Presentation(internal::adopt, handle); }
inline vumo_presentation* presentationPtr(const Presentation& value) { return value.native(); }

class VerifiablePresentation : public internal::Wrapper<vumo_verifiable_presentation, vumo_verifiable_presentation_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline VerifiablePresentation newVerifiablePresentation(vumo_verifiable_presentation* handle) { return VerifiablePresentation(internal::adopt, handle); }
inline vumo_verifiable_presentation* verifiablePresentationPtr(const VerifiablePresentation& value) { return value.native(); }

class Exchange : public internal::Wrapper<vumo_credential_exchange, vumo_credential_exchange_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Exchange newExchange(vumo_credential_exchange* handle) { return Exchange(internal::adopt, handle); }
inline vumo_credential_exchange* exchangePtr(const Exchange& value) { return value.native(); }

}  // namespace vumo::binding::credential
