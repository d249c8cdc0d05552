/*
 * Carries signing requests and responses between C++ objects and the flat interface. A payload
 * pairs a document address with an operation; the request builder collects payloads, an expiry and
 * the liveness demand, and Finish yields the Content to send. In the other direction
 * DecodeSigningResponse yields a SigningResponse, whose accessors read the answered id, the
 * status, the signed payloads, the presentations and the assets. Handles received from the
 * interface are adopted by wrappers typed with the matching destroy function.
 */
#include "message/signing.hpp"

#include "message/builder.hpp"
#include "message/presentation_list.hpp"

namespace vumo::binding::message {

signing::PublicKey SigningIdentityDocumentOperation::DocumentAddress() const {
  return signing::newSigningPublicKey(
      vumo_message_content_signing_payload_identity_document_operation_document_address(native()));
}

identity::Operation SigningIdentityDocumentOperation::Operation() const {
  return identity::newOperation(vumo_message_content_signing_payload_identity_document_operation_operation(native()));
}

// A payload kind other than the identity document operation maps to SigningPayloadUnknown, so a
// new kind in the interface needs its own branch here.
SigningPayloadType SigningPayload::PayloadType() const {
  if (vumo_message_content_signing_payload_type_of(native()) == SIGNING_PAYLOAD_IDENTITY_DOCUMENT_OPERATION) {
    return SigningPayloadType::SigningPayloadIdentityDocumentOperation;
  }
  return SigningPayloadType::SigningPayloadUnknown;
}

Result<SigningIdentityDocumentOperation> SigningPayload::AsIdentityDocumentOperation() const {
  // The interface writes the view through this out-parameter. It is adopted only after STATUS_OK,
  // so a failed call returns its status and no wrapper is made around a null handle.
  vumo_message_content_signing_payload_identity_document_operation* view = nullptr;
  if (const vumo_status code = vumo_message_content_signing_payload_as_identity_document_operation(native(), &view);
      code != STATUS_OK) {
    return failure(code);
  }
  return SigningIdentityDocumentOperation(binding::internal::adopt, view);
}

// Both arguments are lent through their native pointers and stay owned by the caller's wrappers;
// only the new payload handle is adopted.
SigningPayload NewSigningIdentityDocumentOperation(const signing::PublicKey& documentAddress,
                                                   const identity::Operation& operation) {
  return newSigningPayload(vumo_message_content_signing_payload_identity_document_operation_init(
      signing::signingPublicKeyPtr(documentAddress), identity::operationPtr(operation)));
}

// The rvalue overload in the header calls this one and then moves the builder out, so a change
// here reaches both ways of chaining.
SigningRequestBuilder& SigningRequestBuilder::Expires(TimePoint time) & {
  vumo_message_content_signing_request_builder_expires(native(), binding::internal::unixSeconds(time));
  return *this;
}

SigningRequestBuilder& SigningRequestBuilder::Payload(const SigningPayload& payload) & {
  vumo_message_content_signing_request_builder_payload(native(), signingPayloadPtr(payload));
  return *this;
}

// Takes no flag: once the demand is set, this class has no call to withdraw it.
SigningRequestBuilder& SigningRequestBuilder::RequireLiveness() & {
  vumo_message_content_signing_request_builder_requires_liveness(native());
  return *this;
}

Result<Content> SigningRequestBuilder::Finish() const {
  return internal::finish(native(), vumo_message_content_signing_request_builder_finish);
}

SigningRequestBuilder NewSigningRequest() {
  return SigningRequestBuilder(binding::internal::adopt, vumo_message_content_signing_request_builder_init());
}

std::optional<Bytes> SigningResponse::ResponseTo() const {
  // The interface call reports no length of its own, so kMessageIdLength fixes how many bytes are
  // copied.
  return binding::internal::copyFixed(vumo_message_content_signing_response_response_to(native()), kMessageIdLength);
}

ResponseStatus SigningResponse::Status() const {
  // The number is cast, not mapped, so ResponseStatus has to keep the interface's numbering.
  return static_cast<ResponseStatus>(vumo_message_content_signing_response_status(native()));
}

Result<std::vector<SigningPayload>> SigningResponse::Payloads() const {
  vumo_collection_message_content_signing_payload* payloads = nullptr;
  if (const vumo_status code = vumo_message_content_signing_response_payloads(native(), &payloads);
      code != STATUS_OK) {
    return failure(code);
  }
  // The collection belongs to this call, which is why its destroy function is passed along with
  // the length and element functions.
  return binding::internal::takeCollection<SigningPayload>(
      payloads, vumo_collection_message_content_signing_payload_len, vumo_collection_message_content_signing_payload_at,
      vumo_collection_message_content_signing_payload_destroy);
}

std::optional<std::vector<credential::VerifiablePresentation>> SigningResponse::Presentations() const {
  // No status comes with this call, so a failure shows as an empty optional, not as an error like
  // the one Payloads returns.
  return internal::takePresentations(vumo_message_content_signing_response_presentations(native()));
}

std::vector<object::Object> SigningResponse::Assets() const {
  // Unlike object::fromObjectCollection, which only borrows, this hands over the destroy function
  // because the collection is owned here.
  return binding::internal::takeCollection<object::Object>(vumo_message_content_signing_response_assets(native()),
                                                           vumo_collection_object_len, vumo_collection_object_at,
                                                           vumo_collection_object_destroy);
}

Result<SigningResponse> DecodeSigningResponse(const Content& content) {
  return internal::decode<SigningResponse>(content, vumo_message_content_as_signing_response);
}

}  // namespace vumo::binding::message
