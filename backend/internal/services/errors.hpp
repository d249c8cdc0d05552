#pragma once

#include <expected>

#include "internal/database/database.hpp"
#include "internal/domain/errors/errors.hpp"

namespace zub::services {

template <class T>
using Result = std::expected<T, errors::Error>;

// "resource not found": the record asked for does not exist (or is not the caller's).
const errors::Error& ErrNotFound();
// "email already exists"
const errors::Error& ErrDuplicateEmail();
// "organisation already exists": the console administers one organisation only.
const errors::Error& ErrOrganisationExists();
// "cannot delete the last administrator": an empty user table would make whoever logs in
// next an administrator.
const errors::Error& ErrLastAdministrator();
// "network unavailable": a network step that cannot be taken.
const errors::Error& ErrNetworkUnavailable();
// "invalid pairing code": a pairing code that does not decode, as a mistyped or cut one.
const errors::Error& ErrInvalidPairingCode();

// A repository failure as a service error, its text unchanged.
inline errors::Error FromDatabase(const database::Error& error) { return errors::Error(error.message); }
inline std::unexpected<errors::Error> Fail(const errors::Error& error) { return std::unexpected(error); }
inline std::unexpected<errors::Error> Fail(const database::Error& error) { return std::unexpected(FromDatabase(error)); }

}  // namespace zub::services
