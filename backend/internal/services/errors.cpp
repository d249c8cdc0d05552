/*
 * Each function builds its error on the first call and returns a reference to that same object
 * from then on, so callers may keep the reference; the language makes this first construction safe
 * when several threads call at once.
 */
#include "internal/services/errors.hpp"

namespace zub::services {

const errors::Error& ErrNotFound() {
  static const errors::Error error("resource not found");
  return error;
}

const errors::Error& ErrDuplicateEmail() {
  static const errors::Error error("email already exists");
  return error;
}

const errors::Error& ErrOrganisationExists() {
  static const errors::Error error("organisation already exists");
  return error;
}

const errors::Error& ErrLastAdministrator() {
  static const errors::Error error("cannot delete the last administrator");
  return error;
}

const errors::Error& ErrNetworkUnavailable() {
  static const errors::Error error("network unavailable");
  return error;
}

const errors::Error& ErrInvalidPairingCode() {
  static const errors::Error error("invalid pairing code");
  return error;
}

}  // namespace zub::services
