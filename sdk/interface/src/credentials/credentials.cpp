// The credential builder, unsigned credentials and verifiable credentials.

#include <string>
#include <string_view>

#include "credential/timestamp.hpp"
#include "credentials/records.hpp"
#include "records/records.hpp"
#include "records/text_arguments.hpp"
#include "status/conversion.hpp"

using vumo::core::credential::Address;
using vumo::core::credential::VerifiableCredential;
using vumo::interface::error_to_status;
using vumo::interface::credentials::byte_text;
using vumo::interface::utf8_argument;

namespace {

// Lets C callers build credentials and read verifiable ones through heap-allocated handles that
// wrap the core objects. A builder handle is created, filled by the setters and turned into an
// unsigned credential by finish; a verifiable credential comes from decoding JSON or from a
// collection, and its accessors copy single parts out. Handles returned to the caller are separate
// objects, each released with its own destroy call. Fallible calls return either a status or NULL.
// Stored times are text and leave as Unix seconds, with 0 for text that does not parse.
int64_t unix_seconds_of(std::string_view text) {
  return vumo::core::credential::parse_rfc3339(text).value_or(0);
}

}  // namespace

extern "C" {

// ---- builder --------------------------------------------------------------------------------

VUMO_EXPORT vumo_credential_builder* vumo_credential_builder_init(void) { return new vumo_credential_builder{}; }

// Replaces the builder's whole type list instead of adding to it, so the last call before finish
// decides the types. The collection is only read and stays with the caller.
VUMO_EXPORT void vumo_credential_builder_credential_type(vumo_credential_builder* builder,
                                                         const vumo_collection_credential_type* types) {
  builder->builder.type = vumo::interface::collections::credential_types_to_list(*types);
}

// The setter's result is discarded, so the caller gets no status from this call. The same holds
// for the other setters below that cast to void.
VUMO_EXPORT void vumo_credential_builder_credential_subject(vumo_credential_builder* builder,
                                                            const vumo_credential_address* subject) {
  (void)builder->builder.set_subject(subject->address);
}

// Both strings are copied into the builder, so the caller may free them as soon as the call
// returns.
VUMO_EXPORT void vumo_credential_builder_credential_subject_claim(vumo_credential_builder* builder,
                                                                  const char* field, const char* value) {
  const auto field_text = utf8_argument(field);
  const auto value_text = utf8_argument(value);
  // Both arguments are checked before the builder is touched, so one bad string leaves the claims
  // as they were. The function returns void, so the caller is not told.
  if (!field_text || !value_text) return;
  builder->builder.set_claim(std::string(*field_text), std::string(*value_text));
}

// The bytes are viewed in place, not copied first, so the buffer must stay valid during the call.
// With length 0 the pointer is not used and may be NULL.
VUMO_EXPORT void vumo_credential_builder_credential_subject_json(vumo_credential_builder* builder,
                                                                 const uint8_t* json, size_t json_len) {
  (void)builder->builder.merge_claims_json(byte_text(json, json_len));
}

VUMO_EXPORT void vumo_credential_builder_issuer(vumo_credential_builder* builder,
                                                const vumo_credential_address* issuer) {
  (void)builder->builder.set_issuer(issuer->address);
}

// Takes only a public key and a time, so this records who is to sign and when; no signature can be
// made here.
VUMO_EXPORT void vumo_credential_builder_sign_with(vumo_credential_builder* builder,
                                                   const vumo_signing_public_key* key, int64_t time) {
  (void)builder->builder.sign_with(key->bytes, time);
}

VUMO_EXPORT void vumo_credential_builder_valid_from(vumo_credential_builder* builder, int64_t time) {
  (void)builder->builder.set_valid_from(time);
}

VUMO_EXPORT void vumo_credential_builder_valid_until(vumo_credential_builder* builder, int64_t time) {
  (void)builder->builder.set_valid_until(time);
}

// The builder is const here and is not consumed: the caller still has to destroy it after finish,
// whether or not a credential was produced.
VUMO_EXPORT vumo_status vumo_credential_builder_finish(const vumo_credential_builder* builder,
                                                       vumo_credential** out) {
  auto credential = builder->builder.finish();
  // On failure *out is not written, so callers must go by the status and not by the pointer's
  // value.
  if (!credential) return error_to_status(credential.error());
  *out = new vumo_credential{std::move(*credential)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_credential_builder_destroy(vumo_credential_builder* builder) { delete builder; }

// Releases the unsigned credential that finish hands out; verifiable credentials are a different
// handle type with their own destroy function.
VUMO_EXPORT void vumo_credential_destroy(vumo_credential* credential) { delete credential; }

// ---- verifiable credentials ---------------------------------------------------------------

VUMO_EXPORT vumo_collection_credential_type* vumo_verifiable_credential_type_of(
    const vumo_verifiable_credential* credential) {
  return vumo::interface::collections::credential_types_from_list(
      credential->credential.type);
}

VUMO_EXPORT vumo_credential_address* vumo_verifiable_credential_credential_subject(
    const vumo_verifiable_credential* credential) {
  auto subject = credential->credential.subject_address();
  // A missing subject address is reported as NULL, since this accessor has no status to return.
  if (!subject) return nullptr;
  return new vumo_credential_address{std::move(*subject)};
}

VUMO_EXPORT vumo_string_buffer* vumo_verifiable_credential_credential_subject_claim(
    const vumo_verifiable_credential* credential, const char* field) {
  const auto name = utf8_argument(field);
  if (!name) return nullptr;
  const auto& claims = credential->credential.credential_subject;
  const auto found = claims.find(std::string(*name));
  if (found == claims.end()) return nullptr;
  const std::string* text = found->second.as_string();
  // NULL covers three cases: a field name that fails the text check, a claim that is absent, and a
  // claim whose value is not a string. A claim holding the number 42 therefore gives NULL here,
  // although its name is still listed by the claim fields accessor.
  if (text == nullptr) return nullptr;
  return vumo::interface::string_buffer_from_text(*text);
}

VUMO_EXPORT vumo_collection_credential_claim_field* vumo_verifiable_credential_credential_subject_claim_fields(
    const vumo_verifiable_credential* credential) {
  std::vector<std::string> names;
  // One slot per claim is reserved up front, so the loop does not reallocate. Names are listed
  // whatever the type of their value.
  names.reserve(credential->credential.credential_subject.size());
  for (const auto& [name, _] : credential->credential.credential_subject) names.push_back(name);
  return vumo::interface::collections::claim_fields_from_list(names);
}

VUMO_EXPORT vumo_bytes_buffer* vumo_verifiable_credential_credential_subject_json(
    const vumo_verifiable_credential* credential) {
  // Covers the subject's claims alone; the encode function below writes out the whole credential.
  const std::string json = vumo::core::credential::credential::subject_to_json(credential->credential.credential_subject);
  return new vumo_bytes_buffer{vumo_bytes(json.begin(), json.end())};
}

VUMO_EXPORT vumo_credential_address* vumo_verifiable_credential_issuer(const vumo_verifiable_credential* credential) {
  // The issuer is stored as text and parsed again on each call. Text that is not an address gives
  // NULL, without the parse error.
  auto issuer = Address::parse(credential->credential.issuer);
  if (!issuer) return nullptr;
  return new vumo_credential_address{std::move(*issuer)};
}

// A result of 0 is ambiguous: unparsable text gives it, and so does the valid time
// 1970-01-01T00:00:00Z.
VUMO_EXPORT int64_t vumo_verifiable_credential_valid_from(const vumo_verifiable_credential* credential) {
  return unix_seconds_of(credential->credential.valid_from);
}

VUMO_EXPORT int64_t vumo_verifiable_credential_valid_until(const vumo_verifiable_credential* credential) {
  const auto& until = credential->credential.valid_until;
  // 0 means either that no end was set or that its text did not parse. Callers must test for 0
  // before comparing, or a credential without an end would look long expired.
  return until ? unix_seconds_of(*until) : 0;
}

VUMO_EXPORT int64_t vumo_verifiable_credential_created(const vumo_verifiable_credential* credential) {
  return unix_seconds_of(credential->credential.proof.created);
}

VUMO_EXPORT vumo_status vumo_verifiable_credential_signer(const vumo_verifiable_credential* credential,
                                                          vumo_credential_address** out) {
  // The signer comes from the proof's verification method and not from the issuer field, so the
  // two accessors can give different addresses.
  auto signer = Address::parse(credential->credential.proof.verification_method);
  if (!signer) return error_to_status(signer.error());
  *out = new vumo_credential_address{std::move(*signer)};
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_verifiable_credential_signing_key(const vumo_verifiable_credential* credential,
                                                               vumo_signing_public_key** out) {
  // Reads the same verification method text as the signer accessor, but extracts the key instead
  // of the address.
  auto key = VerifiableCredential::signing_key(credential->credential.proof.verification_method);
  if (!key) return error_to_status(key.error());
  *out = new vumo_signing_public_key{std::move(*key)};
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_verifiable_credential_validate(const vumo_verifiable_credential* credential) {
  auto valid = credential->credential.validate();
  if (!valid) return error_to_status(valid.error());
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_verifiable_credential_encode(const vumo_verifiable_credential* credential,
                                                          vumo_bytes_buffer** out) {
  auto json = credential->credential.to_json();
  if (!json) return error_to_status(json.error());
  *out = new vumo_bytes_buffer{vumo_bytes(json->begin(), json->end())};
  return STATUS_OK;
}

// The out parameter comes first here, whereas encode takes it last. It is written only when the
// JSON was accepted.
VUMO_EXPORT vumo_status vumo_verifiable_credential_decode(vumo_verifiable_credential** out, const uint8_t* json,
                                                          size_t json_len) {
  auto credential = VerifiableCredential::from_json(byte_text(json, json_len));
  if (!credential) return error_to_status(credential.error());
  *out = new vumo_verifiable_credential{std::move(*credential)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_verifiable_credential_destroy(vumo_verifiable_credential* credential) { delete credential; }

VUMO_EXPORT vumo_collection_verifiable_credential* vumo_collection_verifiable_credential_init(void) {
  return new vumo_collection_verifiable_credential{};
}

VUMO_EXPORT size_t vumo_collection_verifiable_credential_len(const vumo_collection_verifiable_credential* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_verifiable_credential* vumo_collection_verifiable_credential_at(
    const vumo_collection_verifiable_credential* collection, size_t index) {
  const VerifiableCredential* credential = collection->at(index);
  // The new handle holds a copy of the element, so it stays usable after the collection is
  // destroyed and needs its own destroy call. An index without an element gives NULL.
  return credential != nullptr ? new vumo_verifiable_credential{*credential} : nullptr;
}

// The credential handle is only read, so it still belongs to the caller afterwards.
VUMO_EXPORT void vumo_collection_verifiable_credential_append(vumo_collection_verifiable_credential* collection,
                                                              const vumo_verifiable_credential* credential) {
  collection->push(credential->credential);
}

VUMO_EXPORT void vumo_collection_verifiable_credential_destroy(vumo_collection_verifiable_credential* collection) {
  delete collection;
}

}  // extern "C"
