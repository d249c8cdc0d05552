/*
 * Carries a session token's claims in a Context and reads the caller's address back out of them.
 * NewContextWithClaims stores the claims, and GetUserAddressFromContext takes the address from
 * their aud member, failing with one of two base errors plus a detail.
 */
#include "internal/domain/auth/context.hpp"

#include "internal/logging/logging.hpp"

namespace zub::auth {

// Only the copy's pointer is replaced, so the parent keeps the claims it had.
Context NewContextWithClaims(const Context& parent, Claims claims) {
  Context derived = parent;
  derived.claims_ = std::make_shared<const Claims>(std::move(claims));
  return derived;
}

// Returns a copy, which the caller may keep after the context is gone. A non-object counts as no
// claims, so callers can look up members directly.
std::optional<Claims> ClaimsFromContext(const Context& context) {
  if (!context.claims_ || !context.claims_->is_object()) return std::nullopt;
  return *context.claims_;
}

const errors::Error& ErrNoAuthentication() {
  static const errors::Error error("could not authenticate user");
  return error;
}

const errors::Error& ErrEmptyUserAddress() {
  static const errors::Error error("empty user address");
  return error;
}

std::expected<std::string, errors::Error> GetUserAddressFromContext(const Context& context) {
  logging::Print("Getting user address from context type: *auth.Context");
  const auto claims = ClaimsFromContext(context);
  // The claims themselves hold the administrator's addresses; only their presence is logged.
  logging::Print(std::string("Claims from context: ok: ") + (claims ? "true" : "false"));
  if (!claims) return std::unexpected(errors::Error::WithDetail(ErrNoAuthentication(), ": no claims found in context"));
  const auto aud = claims->find("aud");
  logging::Print(std::string("Audience claim exists: ") + (aud != claims->end() ? "true" : "false"));
  if (aud == claims->end()) {
    return std::unexpected(errors::Error::WithDetail(ErrNoAuthentication(), ": 'aud' claim not found in token"));
  }
  logging::Print(std::string("User address from claims is text: ") + (aud->is_string() ? "true" : "false"));
  // An aud array, which JWT allows, is refused here too; get<std::string> would throw on it.
  if (!aud->is_string()) {
    return std::unexpected(errors::Error::WithDetail(ErrEmptyUserAddress(), ": 'aud' claim is not a string"));
  }
  std::string address = aud->get<std::string>();
  if (address.empty()) return std::unexpected(errors::Error::WithDetail(ErrEmptyUserAddress(), ": 'aud' claim is empty"));
  logging::Print("Successfully extracted user address");
  return address;
}

}  // namespace zub::auth
