// Credential presentation request and response contents, their details and detail parameters.

#include "content/parts.hpp"
#include "content2/records.hpp"
#include "time/ntp.hpp"
#include "values/collections.hpp"

namespace content2 = vumo::interface::content2;
namespace message = vumo::core::message;
using vumo::core::time::ntp::network_now_unix_seconds;
using vumo::interface::error_to_status;

extern "C" {

// ---- request builder ------------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_credential_presentation_request_builder*
vumo_message_content_credential_presentation_request_builder_init(void) {
  // The network time is read here, once, and handed to the core builder as Unix seconds, so it
  // reflects the moment the builder was made and not the moment finish runs. The handle belongs to
  // the caller and goes back through the matching destroy call.
  return new vumo_message_content_credential_presentation_request_builder{
      message::CredentialPresentationRequestBuilder(network_now_unix_seconds())};
}

VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_presentation_type(
    vumo_message_content_credential_presentation_request_builder* builder, const vumo_collection_presentation_type* types) {
  // The collection is dereferenced without a check, so it must not be NULL. It is read as const
  // and stays with the caller, who still has to destroy it.
  builder->builder.presentation_types(vumo::interface::collections::presentation_types_to_list(*types));
}

// Hands the credential types and the parameters to the core builder as one detail, so the
// parameters given in a call belong with the types of that same call. Neither collection is
// consumed, and both must be non-NULL.
VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_details(
    vumo_message_content_credential_presentation_request_builder* builder,
    const vumo_collection_credential_type* credential_types,
    const vumo_collection_credential_presentation_detail_parameter* parameters) {
  std::vector<message::PresentationDetailParameter> copies;
  copies.reserve(parameters->size());
  // The elements are held behind pointers, so each one is dereferenced and copied by value. With
  // three parameters the vector reserves three slots, takes three copies and is then moved into
  // the builder, while the caller's collection still holds its own three.
  for (const auto& parameter : parameters->elements) copies.push_back(*parameter);
  builder->builder.detail(vumo::interface::collections::credential_types_to_list(*credential_types), std::move(copies));
}

VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_proof(
    vumo_message_content_credential_presentation_request_builder* builder,
    const vumo_verifiable_presentation* presentation) {
  // Only the inner presentation is passed on. The handle is const here and remains the caller's to
  // destroy.
  builder->builder.proof(presentation->presentation);
}

VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_expires(
    vumo_message_content_credential_presentation_request_builder* builder, int64_t expires) {
  builder->builder.expires(expires);
}

VUMO_EXPORT vumo_status vumo_message_content_credential_presentation_request_builder_finish(
    const vumo_message_content_credential_presentation_request_builder* builder, vumo_message_content** out) {
  // The builder is taken as const and is not released here, so the caller must still destroy it
  // whether the status reports success or failure. The content handle comes back through out.
  return vumo::interface::content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_destroy(
    vumo_message_content_credential_presentation_request_builder* builder) {
  delete builder;
}

// ---- decoded request ------------------------------------------------------------------------

VUMO_EXPORT vumo_collection_presentation_type* vumo_message_content_credential_presentation_request_presentation_type(
    const vumo_message_content_credential_presentation_request* request) {
  // The result is NULL when one of the received types holds a NUL byte, because a C string would
  // end early there. The whole list is then refused: of two types with one bad, the good one is
  // not returned alone. An empty list gives an empty collection, not NULL.
  return content2::type_collection<vumo_collection_presentation_type>(request->request.presentation_type);
}

VUMO_EXPORT vumo_collection_credential_presentation_detail* vumo_message_content_credential_presentation_request_details(
    const vumo_message_content_credential_presentation_request* request) {
  // The details are read out of the request on this call and not kept in the handle, so calling
  // twice does the work twice and gives two separate collections, each to be destroyed.
  auto details = message::read_details(request->request);
  // A failed read is reported as NULL before the collection is allocated, so nothing is left to
  // free. NULL therefore differs from an empty collection, which means the read worked and found
  // no details.
  if (!details) return nullptr;
  auto* collection = new vumo_collection_credential_presentation_detail{};
  for (auto& detail : *details) collection->push(std::move(detail));
  return collection;
}

VUMO_EXPORT vumo_collection_verifiable_presentation* vumo_message_content_credential_presentation_request_proof(
    const vumo_message_content_credential_presentation_request* request) {
  auto presentations = message::read_proof(request->request.proof);
  if (!presentations) return nullptr;
  auto* collection = new vumo_collection_verifiable_presentation{};
  // The decoded list is local to this call, so its presentations can be moved out instead of
  // copied. The request keeps its encoded proof and can be read again.
  for (auto& presentation : *presentations) collection->push(std::move(presentation));
  return collection;
}

VUMO_EXPORT int64_t vumo_message_content_credential_presentation_request_expires(
    const vumo_message_content_credential_presentation_request* request) {
  return request->request.header.expires;
}

VUMO_EXPORT void vumo_message_content_credential_presentation_request_destroy(
    vumo_message_content_credential_presentation_request* request) {
  delete request;
}

// ---- details and their parameters -----------------------------------------------------------

VUMO_EXPORT vumo_collection_credential_type* vumo_credential_presentation_detail_credential_type(
    const vumo_credential_presentation_detail* detail) {
  // Follows the same rule as the request's presentation types: one type with a NUL byte makes the
  // whole result NULL.
  return content2::type_collection<vumo_collection_credential_type>(detail->detail.credential_type);
}

VUMO_EXPORT vumo_collection_credential_presentation_detail_parameter* vumo_credential_presentation_detail_parameters(
    const vumo_credential_presentation_detail* detail) {
  auto* collection = new vumo_collection_credential_presentation_detail_parameter{};
  // The parameters are pushed from a const detail, so they are copied and the detail keeps its
  // own. The new collection can outlive the detail and needs its own destroy call.
  for (const auto& parameter : detail->detail.parameters) collection->push(parameter);
  return collection;
}

VUMO_EXPORT void vumo_credential_presentation_detail_destroy(vumo_credential_presentation_detail* detail) {
  delete detail;
}

VUMO_EXPORT vumo_credential_presentation_detail_parameter* vumo_credential_presentation_detail_parameter_init(
    vumo_comparison_operator comparison_operator, const char* claim_field, const char* claim_value) {
  auto field = content2::utf8_text(claim_field);
  auto value = content2::utf8_text(claim_value);
  // Both texts must be accepted before anything is allocated. If either the field or the value is
  // refused, the caller gets NULL and has no handle to destroy.
  if (!field || !value) return nullptr;
  // Kept in one byte. A number too large for it is kept as unknown rather than cut down to
  // some operator the caller never asked for.
  const int given = static_cast<int>(comparison_operator);
  // For example, 255 is the largest number kept as given. 256 becomes OPERATOR_UNKNOWN, where a
  // plain cast would give 0, and -1 becomes OPERATOR_UNKNOWN, where a plain cast would give 255.
  const auto number = static_cast<std::uint8_t>(given >= 0 && given <= 0xff ? given : OPERATOR_UNKNOWN);
  return new vumo_credential_presentation_detail_parameter{
      message::PresentationDetailParameter{number, std::move(*field), std::move(*value)}};
}

VUMO_EXPORT vumo_comparison_operator vumo_credential_presentation_detail_parameter_comparison_operator(
    const vumo_credential_presentation_detail_parameter* parameter) {
  const auto named = message::comparison_operator(parameter->parameter);
  // A stored number the core cannot name is reported as OPERATOR_UNKNOWN. Only the answer changes:
  // the record still holds the original number, and that number is what travels on when the
  // parameter is appended to a collection.
  return named ? static_cast<vumo_comparison_operator>(*named) : OPERATOR_UNKNOWN;
}

VUMO_EXPORT vumo_string_buffer* vumo_credential_presentation_detail_parameter_claim_field(
    const vumo_credential_presentation_detail_parameter* parameter) {
  return vumo::interface::string_buffer_from_text(parameter->parameter.claim_field);
}

VUMO_EXPORT vumo_string_buffer* vumo_credential_presentation_detail_parameter_claim_value(
    const vumo_credential_presentation_detail_parameter* parameter) {
  return vumo::interface::string_buffer_from_text(parameter->parameter.claim_value);
}

VUMO_EXPORT void vumo_credential_presentation_detail_parameter_destroy(
    vumo_credential_presentation_detail_parameter* parameter) {
  delete parameter;
}

VUMO_EXPORT vumo_collection_credential_presentation_detail_parameter*
vumo_collection_credential_presentation_detail_parameter_init(void) {
  // Starts empty. It is filled through append and can then be passed to the request builder's
  // details call, which copies the elements out.
  return new vumo_collection_credential_presentation_detail_parameter{};
}

VUMO_EXPORT size_t vumo_collection_credential_presentation_detail_parameter_len(
    const vumo_collection_credential_presentation_detail_parameter* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_credential_presentation_detail_parameter* vumo_collection_credential_presentation_detail_parameter_at(
    const vumo_collection_credential_presentation_detail_parameter* collection, size_t index) {
  const auto* parameter = collection->at(index);
  // at() lends a pointer into the collection, so the element is copied into a new handle. That
  // handle stays valid after the collection is destroyed and must be destroyed separately. A null
  // from at() is passed on as NULL.
  return parameter != nullptr ? new vumo_credential_presentation_detail_parameter{*parameter} : nullptr;
}

VUMO_EXPORT void vumo_collection_credential_presentation_detail_parameter_append(
    vumo_collection_credential_presentation_detail_parameter* collection,
    const vumo_credential_presentation_detail_parameter* parameter) {
  // The inner value is copied from a const handle, so the caller can destroy the parameter
  // straight after this call and must still do so at some point.
  collection->push(parameter->parameter);
}

VUMO_EXPORT void vumo_collection_credential_presentation_detail_parameter_destroy(
    vumo_collection_credential_presentation_detail_parameter* collection) {
  delete collection;
}

VUMO_EXPORT vumo_collection_credential_presentation_detail* vumo_collection_credential_presentation_detail_init(void) {
  return new vumo_collection_credential_presentation_detail{};
}

VUMO_EXPORT size_t vumo_collection_credential_presentation_detail_len(
    const vumo_collection_credential_presentation_detail* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_credential_presentation_detail* vumo_collection_credential_presentation_detail_at(
    const vumo_collection_credential_presentation_detail* collection, size_t index) {
  const auto* detail = collection->at(index);
  // The copy takes in the detail's credential types and parameters, so the new handle does not
  // depend on the collection. The caller destroys both.
  return detail != nullptr ? new vumo_credential_presentation_detail{*detail} : nullptr;
}

VUMO_EXPORT void vumo_collection_credential_presentation_detail_destroy(
    vumo_collection_credential_presentation_detail* collection) {
  delete collection;
}

// ---- response builder -----------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_credential_presentation_response_builder*
vumo_message_content_credential_presentation_response_builder_init(void) {
  return new vumo_message_content_credential_presentation_response_builder{};
}

VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_response_to(
    vumo_message_content_credential_presentation_response_builder* builder, const uint8_t* request_id) {
  // There is no length argument: exactly kContentIdSize bytes are taken from request_id, so the
  // caller's buffer must hold at least that many.
  builder->builder.header().response_to({request_id, message::kContentIdSize});
}

VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_status(
    vumo_message_content_credential_presentation_response_builder* builder, vumo_message_response_status status) {
  builder->builder.header().status(static_cast<std::uint8_t>(status));
}

VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_error_message(
    vumo_message_content_credential_presentation_response_builder* builder, const char* error_message) {
  // Text that is not UTF-8 is dropped without touching the header, so a message set earlier stays
  // in place. The call returns nothing, so the caller is not told.
  if (auto text = content2::utf8_text(error_message)) builder->builder.header().error_message(std::move(*text));
}

VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_verifiable_presentation(
    vumo_message_content_credential_presentation_response_builder* builder,
    const vumo_verifiable_presentation* presentation) {
  builder->builder.presentation(presentation->presentation);
}

VUMO_EXPORT vumo_status vumo_message_content_credential_presentation_response_builder_finish(
    const vumo_message_content_credential_presentation_response_builder* builder, vumo_message_content** out) {
  return vumo::interface::content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_destroy(
    vumo_message_content_credential_presentation_response_builder* builder) {
  delete builder;
}

// ---- decoded response -----------------------------------------------------------------------

VUMO_EXPORT const uint8_t* vumo_message_content_credential_presentation_response_response_to(
    const vumo_message_content_credential_presentation_response* response) {
  return vumo::interface::content::message_id_or_null(response->response.header.response_to);
}

VUMO_EXPORT vumo_message_response_status vumo_message_content_credential_presentation_response_status(
    const vumo_message_content_credential_presentation_response* response) {
  return vumo::interface::content::status_of(response->response.header);
}

VUMO_EXPORT const char* vumo_message_content_credential_presentation_response_error_message(
    const vumo_message_content_credential_presentation_response* response) {
  // The pointer is borrowed from the record's own string. It must not be freed by the caller and
  // ends with the response's destroy call. NULL means there is no message, while an empty message
  // gives a pointer to an empty string.
  return response->error_message ? response->error_message->c_str() : nullptr;
}

VUMO_EXPORT vumo_collection_verifiable_presentation*
vumo_message_content_credential_presentation_response_verifiable_presentations(
    const vumo_message_content_credential_presentation_response* response) {
  auto presentations = message::credential::decode_presentations(response->response.presentations);
  // Presentations that cannot be decoded give NULL for the whole set, never a partly filled
  // collection.
  if (!presentations) return nullptr;
  auto* collection = new vumo_collection_verifiable_presentation{};
  for (auto& presentation : *presentations) collection->push(std::move(presentation));
  return collection;
}

VUMO_EXPORT void vumo_message_content_credential_presentation_response_destroy(
    vumo_message_content_credential_presentation_response* response) {
  // The message is read before the delete, so NULL has to be caught first. A bare delete would
  // accept NULL by itself, but this function looks inside the record.
  if (response == nullptr) return;
  // Clearing has to come before the delete, since the string's storage is released together with
  // the record.
  if (response->error_message) vumo::interface::clear_text(*response->error_message);
  delete response;
}

}  // extern "C"
