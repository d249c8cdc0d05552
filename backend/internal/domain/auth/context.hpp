#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "internal/domain/auth/jwt.hpp"
#include "internal/domain/errors/errors.hpp"

namespace zub::auth {

// The values a request carries to the services beneath its handler. Copies are cheap and
// share the values; a derived context never changes the one it came from.
class Context {
 public:
  Context() = default;

 private:
  friend Context NewContextWithClaims(const Context& parent, Claims claims);
  friend std::optional<Claims> ClaimsFromContext(const Context& context);
  std::shared_ptr<const Claims> claims_;  // under the key "claims"
};

// A context derived from `parent` holding `claims`.
Context NewContextWithClaims(const Context& parent, Claims claims);
// The claims map, or nothing when the context holds none (or holds a non-object).
std::optional<Claims> ClaimsFromContext(const Context& context);

// "could not authenticate user"
const errors::Error& ErrNoAuthentication();
// "empty user address"
const errors::Error& ErrEmptyUserAddress();

// The calling administrator's document address: the `aud` claim of the session token.
std::expected<std::string, errors::Error> GetUserAddressFromContext(const Context& context);

}  // namespace zub::auth
