/*
 * Records, for each issuer and credential type, the spans of time in which the issuer holds
 * authority, and answers whether it held it at a given moment. Granting appends a span and
 * revoking closes the last one; their checks keep spans in time order, with only the last possibly
 * open, and the lookup relies on that.
 */
#include "credential/registry.hpp"

#include "keypair/keypair.hpp"

namespace vumo::core::credential {

namespace {

TrustedIssuerRegistry preset(std::string_view issuer_hex) {
  TrustedIssuerRegistry registry;
  // The form of the addresses is checked when building, so this cannot fail.
  auto key = keypair::SigningPublicKey::decode_hex(issuer_hex);
  if (!key) return registry;
  const Address issuer = Address::ixom(key->bytes());
  registry.issuer_add(issuer);
  // The issuer must be added before this loop. Each grant then succeeds, as the listed types are
  // distinct, so the results can be dropped.
  for (const auto& type : registry::default_credential_types())
    (void)registry.authority_grant(issuer, type, registry::DEFAULT_ISSUER_EPOCH, std::nullopt);
  return registry;
}

}  // namespace

namespace registry {

std::vector<std::string> default_credential_types() {
  return {"EmailCredential",        "PhoneCredential",       "PassportCredential",          "LivenessCredential",
          "OrganisationCredential", "ApplicationCredential", "ApplicationInstallCredential"};
}

}  // namespace registry

TrustedIssuerRegistry TrustedIssuerRegistry::default_production() { return preset(registry::kProductionIssuerHex); }

TrustedIssuerRegistry TrustedIssuerRegistry::default_sandbox() { return preset(registry::kSandboxIssuerHex); }

// Adding a known issuer returns false and keeps its existing spans.
bool TrustedIssuerRegistry::issuer_add(Address issuer) { return issuers_.try_emplace(std::move(issuer)).second; }

// The spans go with the issuer: once added again it starts with no authority, even for past times.
bool TrustedIssuerRegistry::issuer_remove(const Address& issuer) { return issuers_.erase(issuer) > 0; }

std::vector<Address> TrustedIssuerRegistry::issuers() const {
  std::vector<Address> out;
  out.reserve(issuers_.size());
  for (const auto& [issuer, _] : issuers_) out.push_back(issuer);
  return out;
}

Result<void> TrustedIssuerRegistry::authority_grant(const Address& issuer, const std::string& credential_type,
                                                    std::int64_t granted, std::optional<std::int64_t> revoked) {
  if (revoked && granted >= *revoked) return fail(SdkErrorKind::CredentialRegistryIssuerAuthorityTimeframeInvalid);
  const auto it = issuers_.find(issuer);
  if (it == issuers_.end()) return fail(SdkErrorKind::CredentialRegistryIssuerNotFound);
  // Creates the list for a new type; the push below then follows, so no stored list stays empty
  // and authority_revoke may call back().
  auto& spans = it->second[credential_type];
  if (!spans.empty()) {
    const auto& last = spans.back();
    if (!last.revoked) return fail(SdkErrorKind::CredentialRegistryIssuerAuthorityConflict);
    // With a last end of 200, a grant at 200 fails and one at 201 passes.
    if (*last.revoked >= granted) return fail(SdkErrorKind::CredentialRegistryIssuerAuthorityTimeframeInvalid);
  }
  spans.push_back(Authority{granted, revoked});
  return {};
}

Result<void> TrustedIssuerRegistry::authority_revoke(const Address& issuer, const std::string& credential_type,
                                                     std::int64_t time) {
  const auto it = issuers_.find(issuer);
  if (it == issuers_.end()) return fail(SdkErrorKind::CredentialRegistryIssuerNotFound);
  const auto type = it->second.find(credential_type);
  if (type == it->second.end()) return fail(SdkErrorKind::CredentialRegistryIssuerNoAuthority);
  auto& last = type->second.back();
  if (last.revoked) return fail(SdkErrorKind::CredentialRegistryIssuerAuthorityConflict);
  if (last.granted >= time) return fail(SdkErrorKind::CredentialRegistryIssuerAuthorityTimeframeInvalid);
  last.revoked = time;
  return {};
}

bool TrustedIssuerRegistry::authority_at(const Address& issuer, std::string_view credential_type,
                                         std::int64_t time) const {
  const auto it = issuers_.find(issuer);
  if (it == issuers_.end()) return false;
  const auto type = it->second.find(std::string(credential_type));
  if (type == it->second.end()) return false;
  // A span includes its start and excludes its end. With spans 100 to 200 and 300 onwards, 150 and
  // 300 give true, 200 and 250 give false.
  for (const auto& span : type->second) {
    if (span.granted > time) return false;
    if (!span.revoked || time < *span.revoked) return true;
  }
  return false;
}

// Types whose authority was revoked are listed too; an issuer without grants gives an empty list,
// not an error.
Result<std::vector<std::string>> TrustedIssuerRegistry::authority_for(const Address& issuer) const {
  const auto it = issuers_.find(issuer);
  if (it == issuers_.end()) return fail(SdkErrorKind::CredentialRegistryIssuerNotFound);
  std::vector<std::string> out;
  for (const auto& [type, _] : it->second) out.push_back(type);
  return out;
}

}  // namespace vumo::core::credential
