/*
 * Forwards registry edits and queries to the C interface and turns its statuses, flags and
 * collections into C++ results. The issuers and their periods live behind the native handle; the
 * C++ object keeps no copy, so every query asks the interface again. Methods that take a
 * credential type first check it for a NUL byte, then copy it into a terminated string and pass
 * times as Unix seconds. The factory functions at the end adopt the handle that a C constructor
 * returns.
 */
#include "credential/registry.hpp"

#include <cstdint>
#include <memory>

namespace vumo::binding::credential {

namespace {

// The interface reads the type up to its first NUL: a type holding one would be granted,
// revoked or asked about as a shorter, different type, so it never crosses.
bool crossesWhole(std::string_view credentialType) { return credentialType.find('\0') == std::string_view::npos; }

status::Error typeWithNul() { return status::Error::Plain("credential type holds a NUL byte"); }

}  // namespace

bool TrustedIssuerRegistry::AddIssuer(const Address& issuer) {
  return vumo_trusted_issuer_registry_issuer_add(native(), addressPtr(issuer));
}

bool TrustedIssuerRegistry::RemoveIssuer(const Address& issuer) {
  return vumo_trusted_issuer_registry_issuer_remove(native(), addressPtr(issuer));
}

Outcome TrustedIssuerRegistry::GrantAuthority(const Address& issuer, std::string_view credentialType, TimePoint start,
                                              std::optional<TimePoint> end) {
  if (!crossesWhole(credentialType)) return std::unexpected(typeWithNul());
  // A string_view need not end in a NUL, so c_str() comes from this copy, which has to live until
  // the call below returns.
  const std::string type = internal::textArgument(credentialType);
  // The end crosses as a pointer, so that null can mean an open period and zero remains a real
  // time: an end of 1970-01-01 00:00:00 UTC passes a pointer to 0, no end passes nullptr. The
  // variable sits outside the if because its address is used in the call.
  std::int64_t endSeconds = 0;
  if (end) endSeconds = internal::unixSeconds(*end);
  return check(vumo_trusted_issuer_registry_authority_grant(native(), addressPtr(issuer), type.c_str(),
                                                            internal::unixSeconds(start),
                                                            end ? &endSeconds : nullptr));
}

Outcome TrustedIssuerRegistry::RevokeAuthority(const Address& issuer, std::string_view credentialType,
                                               TimePoint end) {
  if (!crossesWhole(credentialType)) return std::unexpected(typeWithNul());
  const std::string type = internal::textArgument(credentialType);
  return check(vumo_trusted_issuer_registry_authority_revoke(native(), addressPtr(issuer), type.c_str(),
                                                             internal::unixSeconds(end)));
}

bool TrustedIssuerRegistry::AuthorityAt(const Address& issuer, std::string_view credentialType,
                                        TimePoint time) const {
  // A bare bool has no room for an error, so a type holding a NUL answers false here, where
  // GrantAuthority and RevokeAuthority return one.
  if (!crossesWhole(credentialType)) return false;
  const std::string type = internal::textArgument(credentialType);
  return vumo_trusted_issuer_registry_authority_at(native(), addressPtr(issuer), type.c_str(),
                                                   internal::unixSeconds(time));
}

Result<std::vector<std::string>> TrustedIssuerRegistry::AuthorityFor(const Address& issuer) const {
  vumo_collection_string_buffer* collection = nullptr;
  if (const vumo_status code = vumo_trusted_issuer_registry_authority_for(native(), addressPtr(issuer), &collection);
      code != STATUS_OK) {
    return failure(code);
  }
  // Success without a collection is an empty list, not an error.
  if (collection == nullptr) return std::vector<std::string>{};
  // Destroys the collection on every way out, also when growing the vector or a string throws.
  internal::CollectionOwner<vumo_collection_string_buffer> owner(collection, &vumo_collection_string_buffer_destroy);
  std::vector<std::string> types;
  const std::size_t count = vumo_collection_string_buffer_len(collection);
  // An upper bound only: null elements are skipped below, so a count of 3 with one null yields 2
  // types, and positions need not match the collection's.
  types.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The interface hands out no element whose text holds a NUL byte.
    if (vumo_string_buffer* text = vumo_collection_string_buffer_at(collection, i)) {
      types.push_back(internal::takeString(text));
    }
  }
  return types;
}

TrustedIssuerRegistry NewTrustedIssuerRegistry() {
  return newTrustedIssuerRegistry(vumo_trusted_issuer_registry_init());
}

TrustedIssuerRegistry DefaultProductionRegistry() {
  return newTrustedIssuerRegistry(vumo_trusted_issuer_registry_default_production());
}

TrustedIssuerRegistry DefaultSandboxRegistry() {
  return newTrustedIssuerRegistry(vumo_trusted_issuer_registry_default_sandbox());
}

}  // namespace vumo::binding::credential
