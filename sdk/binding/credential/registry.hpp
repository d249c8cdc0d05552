#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vumo.h>

#include "credential/credential.hpp"
#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "status/error.hpp"

namespace vumo::binding::credential {

// Which issuers may issue which credential types during which periods, for the account's
// credential graph check. The rules are the flat interface's; times cross as whole seconds.
// Not locked: one thread changes a registry at a time, and nobody reads it meanwhile.
class TrustedIssuerRegistry
    : public internal::Wrapper<vumo_trusted_issuer_registry, vumo_trusted_issuer_registry_destroy> {
 public:
  using Wrapper::Wrapper;

  // False when an equal issuer (method, address and key part alike) is present already.
  bool AddIssuer(const Address& issuer);
  // False when the issuer was not present; its authorities go with it.
  bool RemoveIssuer(const Address& issuer);
  // A period from start, open when no end is given. A refused grant changes nothing.
  Outcome GrantAuthority(const Address& issuer, std::string_view credentialType, TimePoint start,
                         std::optional<TimePoint> end = std::nullopt);
  // Ends the issuer's last, open period for the type.
  Outcome RevokeAuthority(const Address& issuer, std::string_view credentialType, TimePoint end);
  bool AuthorityAt(const Address& issuer, std::string_view credentialType, TimePoint time) const;
  // Every type the issuer has periods for, ended ones included, in no defined order.
  Result<std::vector<std::string>> AuthorityFor(const Address& issuer) const;
};

// An empty registry.
TrustedIssuerRegistry NewTrustedIssuerRegistry();
// The environment's built-in issuer with authority for the default credential types.
TrustedIssuerRegistry DefaultProductionRegistry();
TrustedIssuerRegistry DefaultSandboxRegistry();

inline TrustedIssuerRegistry newTrustedIssuerRegistry(vumo_trusted_issuer_registry* handle) { return TrustedIssuerRegistry(internal::adopt, handle); }
inline vumo_trusted_issuer_registry* trustedIssuerRegistryPtr(const TrustedIssuerRegistry& value) { return value.native(); }

}  // namespace vumo::binding::credential
