// The presentation builder, unsigned presentations and verifiable presentations.

#include <string_view>

#include "credentials/records.hpp"
#include "records/records.hpp"
#include "status/conversion.hpp"

using vumo::core::credential::Address;
using vumo::core::credential::VerifiablePresentation;
using vumo::interface::error_to_status;

extern "C" {

// Lets C callers assemble presentations from verifiable credentials and read verifiable
// presentations back. A builder collects types, credentials and a holder, and finish turns them
// into an unsigned presentation. Verifiable presentations enter through decode or a collection,
// and accessors copy their parts into new handles that the caller must destroy. Errors come back
// as a status where there is an out parameter, and as NULL from the plain accessors.
VUMO_EXPORT vumo_presentation_builder* vumo_presentation_builder_init(void) {
  return new vumo_presentation_builder{};
}

// Overwrites the list set by an earlier call, unlike adding credentials, which accumulates.
VUMO_EXPORT void vumo_presentation_builder_presentation_type(vumo_presentation_builder* builder,
                                                             const vumo_collection_presentation_type* types) {
  builder->builder.type = vumo::interface::collections::presentation_types_to_list(*types);
}

VUMO_EXPORT void vumo_presentation_builder_credential_add(vumo_presentation_builder* builder,
                                                          const vumo_verifiable_credential* credential) {
  // Appends a copy in call order, with no check for duplicates: adding the same credential twice
  // gives two entries. The caller may destroy its handle right after the call.
  builder->builder.credentials.push_back(credential->credential);
}

// The result of setting the holder is discarded, so no failure is reported from this call.
VUMO_EXPORT void vumo_presentation_builder_holder(vumo_presentation_builder* builder,
                                                  const vumo_credential_address* holder) {
  (void)builder->builder.set_holder(holder->address);
}

VUMO_EXPORT vumo_status vumo_presentation_builder_finish(const vumo_presentation_builder* builder,
                                                         vumo_presentation** out) {
  auto presentation = builder->builder.finish();
  // Returns before *out is assigned, so a failed finish leaves the caller's pointer as it was. The
  // builder is const and remains the caller's to destroy in both cases.
  if (!presentation) return error_to_status(presentation.error());
  *out = new vumo_presentation{std::move(*presentation)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_presentation_builder_destroy(vumo_presentation_builder* builder) { delete builder; }

VUMO_EXPORT void vumo_presentation_destroy(vumo_presentation* presentation) { delete presentation; }

VUMO_EXPORT vumo_collection_presentation_type* vumo_verifiable_presentation_type_of(
    const vumo_verifiable_presentation* presentation) {
  return vumo::interface::collections::presentation_types_from_list(
      presentation->presentation.type);
}

VUMO_EXPORT vumo_collection_verifiable_credential* vumo_verifiable_presentation_credentials(
    const vumo_verifiable_presentation* presentation) {
  auto* collection = new vumo_collection_verifiable_credential{};
  // Fills a fresh collection in the presentation's own order. Changing or destroying it does not
  // affect the presentation, and a presentation without credentials gives an empty collection, not
  // NULL.
  for (const auto& credential : presentation->presentation.verifiable_credential) collection->push(credential);
  return collection;
}

VUMO_EXPORT vumo_credential_address* vumo_verifiable_presentation_holder(
    const vumo_verifiable_presentation* presentation) {
  // The holder is kept as text and parsed on demand; text that is not an address becomes NULL.
  auto holder = Address::parse(presentation->presentation.holder);
  if (!holder) return nullptr;
  return new vumo_credential_address{std::move(*holder)};
}

// Reports the outcome only as a status; there is no output to release.
VUMO_EXPORT vumo_status vumo_verifiable_presentation_validate(const vumo_verifiable_presentation* presentation) {
  auto valid = presentation->presentation.validate();
  if (!valid) return error_to_status(valid.error());
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_verifiable_presentation_encode(const vumo_verifiable_presentation* presentation,
                                                            vumo_bytes_buffer** out) {
  auto json = presentation->presentation.to_json();
  if (!json) return error_to_status(json.error());
  *out = new vumo_bytes_buffer{vumo_bytes(json->begin(), json->end())};
  return STATUS_OK;
}

// As with credentials, decode takes the out parameter first and encode takes it last. Zero-length
// input is passed to the parser as empty text.
VUMO_EXPORT vumo_status vumo_verifiable_presentation_decode(vumo_verifiable_presentation** out,
                                                            const uint8_t* json, size_t json_len) {
  auto presentation = VerifiablePresentation::from_json(vumo::interface::credentials::byte_text(json, json_len));
  if (!presentation) return error_to_status(presentation.error());
  *out = new vumo_verifiable_presentation{std::move(*presentation)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_verifiable_presentation_destroy(vumo_verifiable_presentation* presentation) {
  delete presentation;
}

VUMO_EXPORT vumo_collection_verifiable_presentation* vumo_collection_verifiable_presentation_init(void) {
  return new vumo_collection_verifiable_presentation{};
}

VUMO_EXPORT size_t vumo_collection_verifiable_presentation_len(
    const vumo_collection_verifiable_presentation* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_verifiable_presentation* vumo_collection_verifiable_presentation_at(
    const vumo_collection_verifiable_presentation* collection, size_t index) {
  const VerifiablePresentation* presentation = collection->at(index);
  // Hands out a copy in a new handle, or NULL when there is no element at the index. Each
  // successful call allocates, so each result must be destroyed, even for the same index.
  return presentation != nullptr ? new vumo_verifiable_presentation{*presentation} : nullptr;
}

VUMO_EXPORT void vumo_collection_verifiable_presentation_append(vumo_collection_verifiable_presentation* collection,
                                                                const vumo_verifiable_presentation* presentation) {
  // Only the wrapped presentation is passed on, so the caller still owns the handle it gave.
  collection->push(presentation->presentation);
}

// Handles fetched earlier from the collection are independent of it and are not released here.
VUMO_EXPORT void vumo_collection_verifiable_presentation_destroy(
    vumo_collection_verifiable_presentation* collection) {
  delete collection;
}

}  // extern "C"
