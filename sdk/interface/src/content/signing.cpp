// Signing payloads and the signing request and response contents: builders and readers.

#include "content/builders.hpp"
#include "content/kinds.hpp"
#include "content/parts.hpp"
#include "message/signing.hpp"
#include "status/conversion.hpp"
#include "time/ntp.hpp"

namespace {

namespace message = vumo::core::message;
namespace content = vumo::interface::content;

// Shared by the request and the response reader. The list arrives by value, so its operations can
// be moved into the collection. On an error `out` stays untouched, while an empty list is a
// success with an empty collection.
vumo_status payloads_of(vumo::core::Result<std::vector<message::DocumentOperation>> read,
                        vumo_collection_message_content_signing_payload** out) {
  if (!read) return vumo::interface::error_to_status(read.error());
  auto* collection = new vumo_collection_message_content_signing_payload{};
  for (auto& payload : *read) collection->push(std::move(payload));
  *out = collection;
  return STATUS_OK;
}

}  // namespace

extern "C" {

// ---- signing payloads ---------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_signing_payload* vumo_message_content_signing_payload_identity_document_operation_init(
    const vumo_signing_public_key* document_address, const vumo_identity_operation* operation) {
  // The payload gets its own address and operation members, initialised from the two handles,
  // which stay with the caller. The result is released with
  // vumo_message_content_signing_payload_destroy.
  return new vumo_message_content_signing_payload{
      message::DocumentOperation{document_address->bytes, operation->operation}};
}

VUMO_EXPORT vumo_message_content_signing_payload_type
vumo_message_content_signing_payload_type_of(const vumo_message_content_signing_payload*) {
  // The argument is unnamed because it is not read: a payload can hold only a document operation.
  // A second kind of payload would have to be told apart here and in the `as` function below.
  return SIGNING_PAYLOAD_IDENTITY_DOCUMENT_OPERATION;
}

// Cannot fail while there is one payload kind, so the status is always OK. The result is a handle
// of its own type with its own destroy function, separate from the payload it came from.
VUMO_EXPORT vumo_status vumo_message_content_signing_payload_as_identity_document_operation(
    const vumo_message_content_signing_payload* payload,
    vumo_message_content_signing_payload_identity_document_operation** out) {
  *out = new vumo_message_content_signing_payload_identity_document_operation{payload->payload};
  return STATUS_OK;
}

VUMO_EXPORT vumo_signing_public_key* vumo_message_content_signing_payload_identity_document_operation_document_address(
    const vumo_message_content_signing_payload_identity_document_operation* payload) {
  // Each call makes a new key handle that the caller must release, even when the same payload is
  // asked twice.
  return new vumo_signing_public_key{payload->payload.document_address};
}

VUMO_EXPORT vumo_identity_operation* vumo_message_content_signing_payload_identity_document_operation_operation(
    const vumo_message_content_signing_payload_identity_document_operation* payload) {
  return new vumo_identity_operation{payload->payload.operation};
}

VUMO_EXPORT void vumo_message_content_signing_payload_destroy(vumo_message_content_signing_payload* payload) {
  delete payload;
}

VUMO_EXPORT void vumo_message_content_signing_payload_identity_document_operation_destroy(
    vumo_message_content_signing_payload_identity_document_operation* payload) {
  delete payload;
}

VUMO_EXPORT size_t vumo_collection_message_content_signing_payload_len(
    const vumo_collection_message_content_signing_payload* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_message_content_signing_payload* vumo_collection_message_content_signing_payload_at(
    const vumo_collection_message_content_signing_payload* collection, size_t index) {
  // A null answer from `at` is passed on as null. Otherwise the caller gets a copy of the element,
  // to be destroyed on its own and still valid after the collection is gone.
  const auto* payload = collection->at(index);
  return payload == nullptr ? nullptr : new vumo_message_content_signing_payload{*payload};
}

VUMO_EXPORT void vumo_collection_message_content_signing_payload_destroy(
    vumo_collection_message_content_signing_payload* collection) {
  delete collection;
}

// ---- signing request ----------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_signing_request_builder* vumo_message_content_signing_request_builder_init(void) {
  auto* builder = new vumo_message_content_signing_request_builder{};
  // The default expiry counts from the creation of the builder, whereas finish reads the clock
  // again. A builder made at second 1000 and finished at second 1060 still expires at 1000 plus
  // the lifetime, so a builder kept for long yields a request with less time left.
  builder->builder.expires = vumo::core::time::ntp::network_now_unix_seconds() + message::kSigningRequestLifetimeSeconds;
  return builder;
}

VUMO_EXPORT void vumo_message_content_signing_request_builder_payload(
    vumo_message_content_signing_request_builder* builder, const vumo_message_content_signing_payload* payload) {
  // Payloads are appended in call order and duplicates are kept. The handle passed in remains the
  // caller's.
  builder->builder.payloads.push_back(payload->payload);
}

VUMO_EXPORT void vumo_message_content_signing_request_builder_requires_liveness(
    vumo_message_content_signing_request_builder* builder) {
  // Or-ing the bit in keeps the other flags, and calling this twice changes nothing more. No
  // builder function here clears the bit again.
  builder->builder.flags |= message::kSigningFlagLivenessRequired;
}

VUMO_EXPORT void vumo_message_content_signing_request_builder_expires(
    vumo_message_content_signing_request_builder* builder, int64_t expires) {
  // Replaces the default set by init. The value is a point in time in Unix seconds, like that
  // default, not a duration: 3600 would mean one hour after the epoch, not one hour from now.
  builder->builder.expires = expires;
}

// Finishing does not consume the builder; it must still be destroyed, whether this succeeds or
// fails.
VUMO_EXPORT vumo_status vumo_message_content_signing_request_builder_finish(
    const vumo_message_content_signing_request_builder* builder, vumo_message_content** out) {
  return content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_signing_request_builder_destroy(
    vumo_message_content_signing_request_builder* builder) {
  delete builder;
}

VUMO_EXPORT vumo_status vumo_message_content_signing_request_payloads(
    const vumo_message_content_signing_request* request, vumo_collection_message_content_signing_payload** out) {
  // The operations are derived from the request on each call, and that step can fail, which is why
  // this reader answers a status while the two below return plain values.
  return payloads_of(message::operations_to_sign(request->request), out);
}

VUMO_EXPORT bool vumo_message_content_signing_request_requires_liveness(
    const vumo_message_content_signing_request* request) {
  // Tests the one bit set by the builder's requires_liveness, so other flags in the same word have
  // no influence.
  return (request->request.flags & message::kSigningFlagLivenessRequired) != 0;
}

VUMO_EXPORT int64_t vumo_message_content_signing_request_expires(const vumo_message_content_signing_request* request) {
  // The expiry lives in the request's header, unlike the flags, which sit on the request itself.
  return request->request.header.expires;
}

// ---- signing response ---------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_signing_response_builder* vumo_message_content_signing_response_builder_init(void) {
  // Unlike the request builder, nothing is filled in here: the id answered to and the status come
  // from the setters below.
  return new vumo_message_content_signing_response_builder{};
}

VUMO_EXPORT void vumo_message_content_signing_response_builder_response_to(
    vumo_message_content_signing_response_builder* builder, const uint8_t* message_id) {
  // `message_id` must point to at least 20 readable bytes, as no length is passed along with it.
  content::set_response_to(builder->builder.response, message_id);
}

VUMO_EXPORT void vumo_message_content_signing_response_builder_status(
    vumo_message_content_signing_response_builder* builder, vumo_message_response_status status) {
  content::set_status(builder->builder.response, status);
}

VUMO_EXPORT void vumo_message_content_signing_response_builder_error_message(
    vumo_message_content_signing_response_builder* builder, const char* error_message) {
  content::set_error_message(builder->builder.response, error_message);
}

VUMO_EXPORT void vumo_message_content_signing_response_builder_payload(
    vumo_message_content_signing_response_builder* builder, const vumo_message_content_signing_payload* payload,
    const vumo_collection_signing_public_key* signers) {
  // Each operation is stored together with its own signers, so the pairing does not depend on the
  // order of later calls. For two operations signed by different keys, call this twice with two
  // signer collections. An empty collection is accepted here and gives an entry without signers.
  message::OperationToSign entry{payload->payload, {}};
  entry.signers.reserve(signers->size());
  // The collection holds its keys through pointers, so each one is dereferenced and copied into
  // the entry. The caller may destroy the collection afterwards.
  for (const auto& key : signers->elements) entry.signers.push_back(*key);
  builder->builder.payloads.push_back(std::move(entry));
}

VUMO_EXPORT void vumo_message_content_signing_response_builder_presentation(
    vumo_message_content_signing_response_builder* builder, const vumo_verifiable_presentation* presentation) {
  // Appends to the list, so several presentations can be added with one call each.
  builder->builder.presentations.push_back(presentation->presentation);
}

VUMO_EXPORT void vumo_message_content_signing_response_builder_asset(
    vumo_message_content_signing_response_builder* builder, const vumo_object* asset) {
  // Assets accumulate in call order like the presentations; there is no call to remove one.
  builder->builder.assets.push_back(asset->object);
}

VUMO_EXPORT vumo_status vumo_message_content_signing_response_builder_finish(
    const vumo_message_content_signing_response_builder* builder, vumo_message_content** out) {
  return content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_signing_response_builder_destroy(
    vumo_message_content_signing_response_builder* builder) {
  delete builder;
}

VUMO_EXPORT vumo_status vumo_message_content_signing_response_payloads(
    const vumo_message_content_signing_response* response, vumo_collection_message_content_signing_payload** out) {
  // The result lists operations only. The signers given to the builder with each payload are not
  // part of the returned collection.
  return payloads_of(message::signed_operations(response->response), out);
}

VUMO_EXPORT vumo_collection_verifiable_presentation* vumo_message_content_signing_response_presentations(
    const vumo_message_content_signing_response* response) {
  // The presentations are kept as JSON and parsed anew on each call. Null means that at least one
  // of them did not parse; a response without presentations gives an empty collection instead.
  return content::presentations_of(response->response.presentations);
}

VUMO_EXPORT vumo_collection_object* vumo_message_content_signing_response_assets(
    const vumo_message_content_signing_response* response) {
  // Converts plain references without parsing, so null is not a possible answer here, unlike for
  // the presentations.
  return content::objects_of(response->response.assets);
}

VUMO_EXPORT const uint8_t* vumo_message_content_signing_response_response_to(
    const vumo_message_content_signing_response* response) {
  // The pointer leads into the response and is valid only as long as that handle; the caller must
  // copy the 20 bytes to keep them and must not free them.
  return content::message_id_or_null(response->response.header.response_to);
}

VUMO_EXPORT vumo_message_response_status vumo_message_content_signing_response_status(
    const vumo_message_content_signing_response* response) {
  return content::status_of(response->response.header);
}

VUMO_EXPORT const char* vumo_message_content_signing_response_error_message(
    const vumo_message_content_signing_response* response) {
  // Null means that no message was given, which differs from an empty one. The text belongs to the
  // response, so it must not be freed or used after the response is destroyed.
  return response->error_message ? response->error_message->c_str() : nullptr;
}

}  // extern "C"
