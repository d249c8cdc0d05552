// The trusted issuer registry.

#include <string>

#include "credentials/records.hpp"
#include "records/text_arguments.hpp"
#include "status/conversion.hpp"

using vumo::core::credential::TrustedIssuerRegistry;
using vumo::interface::error_to_status;
using vumo::interface::utf8_argument;

extern "C" {

// Gives C callers a registry of issuers and of the credential types each may issue over time. A
// registry starts empty or from one of two presets, is changed by adding or removing issuers and
// by granting or revoking authority, and is then asked who had authority for a type at a given
// time. The functions convert arguments and results and leave the decisions to the core registry.
// Lists come back as new collections owned by the caller.
VUMO_EXPORT vumo_trusted_issuer_registry* vumo_trusted_issuer_registry_init(void) {
  return new vumo_trusted_issuer_registry{};
}

// Each call builds a separate registry, so changes made to one do not show up in another made from
// the same preset.
VUMO_EXPORT vumo_trusted_issuer_registry* vumo_trusted_issuer_registry_default_production(void) {
  return new vumo_trusted_issuer_registry{TrustedIssuerRegistry::default_production()};
}

VUMO_EXPORT vumo_trusted_issuer_registry* vumo_trusted_issuer_registry_default_sandbox(void) {
  return new vumo_trusted_issuer_registry{TrustedIssuerRegistry::default_sandbox()};
}

VUMO_EXPORT vumo_collection_string_buffer* vumo_trusted_issuer_registry_default_credential_types(void) {
  auto* collection = new vumo_collection_string_buffer{};
  // The strings are moved, not copied, into the collection that the caller will own.
  for (auto& type : vumo::core::credential::registry::default_credential_types()) collection->push(std::move(type));
  return collection;
}

VUMO_EXPORT int64_t vumo_trusted_issuer_registry_default_issuer_epoch(void) {
  return vumo::core::credential::registry::DEFAULT_ISSUER_EPOCH;
}

// The core registry's bool is passed through as it is, so there is no status to explain a false
// result.
VUMO_EXPORT bool vumo_trusted_issuer_registry_issuer_add(vumo_trusted_issuer_registry* registry,
                                                         const vumo_credential_address* issuer) {
  return registry->registry.issuer_add(issuer->address);
}

VUMO_EXPORT bool vumo_trusted_issuer_registry_issuer_remove(vumo_trusted_issuer_registry* registry,
                                                            const vumo_credential_address* issuer) {
  return registry->registry.issuer_remove(issuer->address);
}

VUMO_EXPORT vumo_collection_credential_address* vumo_trusted_issuer_registry_issuers(
    const vumo_trusted_issuer_registry* registry) {
  auto* collection = new vumo_collection_credential_address{};
  // The caller gets its own list: issuers added or removed later do not change a collection
  // already returned.
  for (auto& issuer : registry->registry.issuers()) collection->push(std::move(issuer));
  return collection;
}

VUMO_EXPORT vumo_status vumo_trusted_issuer_registry_authority_grant(vumo_trusted_issuer_registry* registry,
                                                                     const vumo_credential_address* issuer,
                                                                     const char* credential_type, int64_t granted,
                                                                     const int64_t* revoked) {
  const auto type = utf8_argument(credential_type);
  // Text is checked before the registry is touched, so a bad type name leaves the authorities
  // unchanged.
  if (!type) return STATUS_PARAMETER_INVALID_UTF8;
  // NULL means that no revocation time is given. A pointer to 0 is different: it passes on a
  // revocation at time 0, which is why the argument is a pointer and not a plain number.
  const std::optional<int64_t> revoked_at = revoked != nullptr ? std::optional<int64_t>(*revoked) : std::nullopt;
  auto granted_ok = registry->registry.authority_grant(issuer->address, std::string(*type), granted, revoked_at);
  if (!granted_ok) return error_to_status(granted_ok.error());
  return STATUS_OK;
}

// Here the revocation time is required and passed by value, while grant accepts it as optional.
VUMO_EXPORT vumo_status vumo_trusted_issuer_registry_authority_revoke(vumo_trusted_issuer_registry* registry,
                                                                      const vumo_credential_address* issuer,
                                                                      const char* credential_type, int64_t revoked) {
  const auto type = utf8_argument(credential_type);
  if (!type) return STATUS_PARAMETER_INVALID_UTF8;
  auto revoked_ok = registry->registry.authority_revoke(issuer->address, std::string(*type), revoked);
  if (!revoked_ok) return error_to_status(revoked_ok.error());
  return STATUS_OK;
}

VUMO_EXPORT bool vumo_trusted_issuer_registry_authority_at(const vumo_trusted_issuer_registry* registry,
                                                           const vumo_credential_address* issuer,
                                                           const char* credential_type, int64_t time) {
  const auto type = utf8_argument(credential_type);
  // False also covers a type name that fails the text check, so it does not always mean that the
  // issuer was looked up and lacked authority.
  if (!type) return false;
  return registry->registry.authority_at(issuer->address, *type, time);
}

VUMO_EXPORT vumo_status vumo_trusted_issuer_registry_authority_for(const vumo_trusted_issuer_registry* registry,
                                                                   const vumo_credential_address* issuer,
                                                                   vumo_collection_string_buffer** out) {
  auto types = registry->registry.authority_for(issuer->address);
  if (!types) return error_to_status(types.error());
  // Allocated only after the lookup has succeeded, so the error path has nothing to free and
  // leaves *out unwritten.
  auto* collection = new vumo_collection_string_buffer{};
  for (auto& type : *types) collection->push(std::move(type));
  *out = collection;
  return STATUS_OK;
}

VUMO_EXPORT void vumo_trusted_issuer_registry_destroy(vumo_trusted_issuer_registry* registry) { delete registry; }

}  // extern "C"
