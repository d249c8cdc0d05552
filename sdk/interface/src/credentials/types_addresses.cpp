// Preset type lists, credential addresses and credential exchange log entries.

#include <initializer_list>
#include <string>
#include <vector>

#include "credentials/records.hpp"
#include "records/records.hpp"
#include "records/text_arguments.hpp"
#include "status/conversion.hpp"

using vumo::core::credential::Address;

namespace {

// Supplies ready-made type lists for the builders, converts credential addresses between handles,
// keys and text, and exposes entries of the credential exchange log. The presets go through two
// small helpers that turn literal names into the collections that the builders accept. Accessors
// and index lookups return newly allocated copies, so a result outlives the handle or collection
// it came from and must be destroyed separately.
vumo_collection_credential_type* credential_types(std::initializer_list<const char*> names) {
  return vumo::interface::collections::credential_types_from_list(
      std::vector<std::string>(names.begin(), names.end()));
}

// The presentation counterpart of the helper above; the names keep the order in which they are
// written.
vumo_collection_presentation_type* presentation_types(std::initializer_list<const char*> names) {
  return vumo::interface::collections::presentation_types_from_list(
      std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace

extern "C" {

// The general type alone. The specific presets below put this same name first and add one more.
VUMO_EXPORT vumo_collection_credential_type* vumo_credential_type_default(void) {
  return credential_types({"VerifiableCredential"});
}
// Yields two names, VerifiableCredential and then PassportCredential. Because the builder's type
// setter replaces its list, passing two presets one after the other keeps only the second.
VUMO_EXPORT vumo_collection_credential_type* vumo_credential_type_passport(void) {
  return credential_types({"VerifiableCredential", "PassportCredential"});
}
VUMO_EXPORT vumo_collection_credential_type* vumo_credential_type_liveness(void) {
  return credential_types({"VerifiableCredential", "LivenessCredential"});
}
VUMO_EXPORT vumo_collection_credential_type* vumo_credential_type_email(void) {
  return credential_types({"VerifiableCredential", "EmailCredential"});
}
VUMO_EXPORT vumo_collection_credential_type* vumo_credential_type_phone(void) {
  return credential_types({"VerifiableCredential", "PhoneCredential"});
}
VUMO_EXPORT vumo_collection_credential_type* vumo_credential_type_organisation(void) {
  return credential_types({"VerifiableCredential", "OrganisationCredential"});
}
VUMO_EXPORT vumo_collection_credential_type* vumo_credential_type_application(void) {
  return credential_types({"VerifiableCredential", "ApplicationCredential"});
}
VUMO_EXPORT vumo_collection_credential_type* vumo_credential_type_application_install(void) {
  return credential_types({"VerifiableCredential", "ApplicationInstallCredential"});
}

// Presentation presets follow the same pattern, with VerifiablePresentation as the first name.
// They are a separate collection type and cannot be passed to the credential builder.
VUMO_EXPORT vumo_collection_presentation_type* vumo_presentation_type_default(void) {
  return presentation_types({"VerifiablePresentation"});
}
VUMO_EXPORT vumo_collection_presentation_type* vumo_presentation_type_passport(void) {
  return presentation_types({"VerifiablePresentation", "PassportPresentation"});
}
VUMO_EXPORT vumo_collection_presentation_type* vumo_presentation_type_liveness(void) {
  return presentation_types({"VerifiablePresentation", "LivenessPresentation"});
}
VUMO_EXPORT vumo_collection_presentation_type* vumo_presentation_type_application_install(void) {
  return presentation_types({"VerifiablePresentation", "ApplicationInstallPresentation"});
}

// ---- credential addresses -----------------------------------------------------------------

VUMO_EXPORT vumo_credential_address* vumo_credential_address_ixom(const vumo_signing_public_key* address) {
  // Takes only the address key; the variant below also passes a signing key along.
  return new vumo_credential_address{Address::ixom(address->bytes)};
}

VUMO_EXPORT vumo_credential_address* vumo_credential_address_ixom_with_key(const vumo_signing_public_key* address,
                                                                            const vumo_signing_public_key* key) {
  // Argument order matters: both parameters have the same handle type, so swapping the address and
  // the signing key would still compile.
  return new vumo_credential_address{Address::ixom(address->bytes, key->bytes)};
}

VUMO_EXPORT vumo_credential_address* vumo_credential_address_key(const vumo_signing_public_key* key) {
  return new vumo_credential_address{Address::key(key->bytes)};
}

VUMO_EXPORT vumo_address_method vumo_credential_address_method(const vumo_credential_address* address) {
  // Every method other than Key is reported as METHOD_IXOM. If the core enum gains another value,
  // this mapping must be extended, or the new method would be reported as ixom.
  return address->address.method == vumo::core::credential::AddressMethod::Key ? METHOD_KEY : METHOD_IXOM;
}

VUMO_EXPORT vumo_signing_public_key* vumo_credential_address_address(const vumo_credential_address* address) {
  // Returns the key bytes inside the address as a new handle, not the address as text; the encode
  // function gives the text.
  return new vumo_signing_public_key{address->address.address};
}

VUMO_EXPORT vumo_signing_public_key* vumo_credential_address_signing_key(const vumo_credential_address* address) {
  // The signing key is optional within an address, and NULL tells the caller that this one carries
  // none.
  if (!address->address.signing_key) return nullptr;
  return new vumo_signing_public_key{*address->address.signing_key};
}

VUMO_EXPORT vumo_string_buffer* vumo_credential_address_encode(const vumo_credential_address* address) {
  auto text = vumo::core::credential::address_text(address->address);
  // NULL means that the address could not be written as text; the reason is not passed on.
  if (!text) return nullptr;
  return vumo::interface::string_buffer_from_text(std::move(*text));
}

VUMO_EXPORT vumo_status vumo_credential_address_decode(const char* text, vumo_credential_address** out) {
  const auto argument = vumo::interface::utf8_argument(text);
  // Two failures are kept apart: text that fails the UTF-8 check gets this fixed status, while
  // well-formed text that is not an address gets the parser's own error. Neither writes *out.
  if (!argument) return STATUS_PARAMETER_INVALID_UTF8;
  auto address = Address::parse(*argument);
  if (!address) return vumo::interface::error_to_status(address.error());
  *out = new vumo_credential_address{std::move(*address)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_credential_address_destroy(vumo_credential_address* address) { delete address; }

// Starts empty. The issuer registry returns its list of issuers in this same collection type, so
// the functions below serve that list too.
VUMO_EXPORT vumo_collection_credential_address* vumo_collection_credential_address_init(void) {
  return new vumo_collection_credential_address{};
}

VUMO_EXPORT size_t vumo_collection_credential_address_len(const vumo_collection_credential_address* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_credential_address* vumo_collection_credential_address_at(
    const vumo_collection_credential_address* collection, size_t index) {
  const Address* address = collection->at(index);
  // The copy lets the caller keep the address after destroying the collection; an index without an
  // element gives NULL.
  return address != nullptr ? new vumo_credential_address{*address} : nullptr;
}

VUMO_EXPORT void vumo_collection_credential_address_destroy(vumo_collection_credential_address* collection) {
  delete collection;
}

// ---- credential exchange log entries ------------------------------------------------------

VUMO_EXPORT vumo_signing_public_key* vumo_credential_exchange_with_address(const vumo_credential_exchange* exchange) {
  // The other party's address is stored directly as key bytes, so it is wrapped as a signing key
  // handle and needs no parsing.
  return new vumo_signing_public_key{exchange->with_address};
}

// The hash is copied into its own buffer, which stays valid after the exchange is destroyed.
VUMO_EXPORT vumo_bytes_buffer* vumo_credential_exchange_credential_hash(const vumo_credential_exchange* exchange) {
  return new vumo_bytes_buffer{exchange->credential_hash};
}

VUMO_EXPORT int64_t vumo_credential_exchange_shared_at(const vumo_credential_exchange* exchange) {
  return exchange->shared_at;
}

// Tracking an exchange records no licence, and a stored one is never handed out.
VUMO_EXPORT vumo_credential_licence* vumo_credential_exchange_under_license(const vumo_credential_exchange*) {
  return nullptr;
}

VUMO_EXPORT void vumo_credential_exchange_destroy(vumo_credential_exchange* exchange) { delete exchange; }

VUMO_EXPORT size_t vumo_collection_credential_exchange_len(const vumo_collection_credential_exchange* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_credential_exchange* vumo_collection_credential_exchange_at(
    const vumo_collection_credential_exchange* collection, size_t index) {
  const vumo_credential_exchange* exchange = collection->at(index);
  // Copies the whole log entry, so the single-entry accessors work on the result without the
  // collection. The caller releases it with the exchange destroy function.
  return exchange != nullptr ? new vumo_credential_exchange{*exchange} : nullptr;
}

// Destroys the collection only; entries already fetched by index are separate copies.
VUMO_EXPORT void vumo_collection_credential_exchange_destroy(vumo_collection_credential_exchange* collection) {
  delete collection;
}

}  // extern "C"
