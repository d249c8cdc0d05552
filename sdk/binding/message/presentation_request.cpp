/*
 * Builds the request that asks a peer for credential presentations, and decodes the peer's
 * response. A detail parameter joins an operator, a claim field and a claim value; Details sends
 * such parameters to the builder together with the credential types, and Finish makes the Content.
 * C++ lists are rebuilt as native collections that live only for the setter call. On the way back,
 * ResponseTo, Status and Presentations say which request was answered, how, and with what.
 */
#include "message/presentation_request.hpp"

#include <cstdint>

#include "message/builder.hpp"
#include "message/presentation_list.hpp"

namespace vumo::binding::message {

namespace {

// The interface keeps an operator in one byte; cutting it here keeps the enum conversion
// within the C enumeration's range.
vumo_comparison_operator operatorArgument(ComparisonOperator op) {
  // The inner cast takes the number out of the scoped enum, and the next one keeps its low eight
  // bits. OperatorLessThan stays 4, while an unnamed 256 becomes 0 and -1 becomes 255.
  return static_cast<vumo_comparison_operator>(static_cast<std::uint8_t>(static_cast<std::int64_t>(op)));
}

}  // namespace

ComparisonOperator CredentialPresentationDetailParameter::Operator() const {
  // No range check is made on the way back; a number without an enumerator is kept and reads
  // "Unknown" through String.
  return static_cast<ComparisonOperator>(vumo_credential_presentation_detail_parameter_comparison_operator(native()));
}

std::string CredentialPresentationDetailParameter::ClaimField() const {
  return binding::internal::takeString(vumo_credential_presentation_detail_parameter_claim_field(native()));
}

std::string CredentialPresentationDetailParameter::ClaimValue() const {
  return binding::internal::takeString(vumo_credential_presentation_detail_parameter_claim_value(native()));
}

Result<CredentialPresentationDetailParameter> NewCredentialPresentationDetailParameter(
    ComparisonOperator op, std::string_view claimField, std::string_view claimValue) {
  // The C function takes plain character pointers, but a string_view need not end in a zero byte.
  // Both texts are therefore turned into strings first, which stay alive until the native call has
  // returned.
  const std::string field = binding::internal::textArgument(claimField);
  const std::string value = binding::internal::textArgument(claimValue);
  vumo_credential_presentation_detail_parameter* parameter =
      vumo_credential_presentation_detail_parameter_init(operatorArgument(op), field.c_str(), value.c_str());
  // The native constructor reports failure only by returning null, so the status is chosen here.
  // The test must come before the wrapping, or the caller would get a parameter without a handle.
  if (parameter == nullptr) return failure(STATUS_PARAMETER_INVALID_UTF8);
  return newCredentialPresentationDetailParameter(parameter);
}

CredentialPresentationRequestBuilder& CredentialPresentationRequestBuilder::Type(
    const std::vector<std::string>& types) & {
  // The local object holds the native collection and is given its destroy function. It lasts until
  // this setter returns, so the collection is still there when the builder reads it below.
  const auto collection = binding::internal::makeTexts<vumo_collection_presentation_type>(
      types, vumo_collection_presentation_type_init, vumo_collection_presentation_type_append,
      vumo_collection_presentation_type_destroy);
  vumo_message_content_credential_presentation_request_builder_presentation_type(native(), collection.get());
  return *this;
}

CredentialPresentationRequestBuilder& CredentialPresentationRequestBuilder::Details(
    const std::vector<std::string>& credentialTypes,
    std::span<const CredentialPresentationDetailParameter> parameters) & {
  // Credential types and parameters are built as two separate collections, since each has its own
  // native type and its own functions for creating, appending and destroying.
  const auto types = binding::internal::makeTexts<vumo_collection_credential_type>(
      credentialTypes, vumo_collection_credential_type_init, vumo_collection_credential_type_append,
      vumo_collection_credential_type_destroy);
  const auto collection = binding::internal::makeCollection<vumo_collection_credential_presentation_detail_parameter>(
      parameters, vumo_collection_credential_presentation_detail_parameter_init,
      vumo_collection_credential_presentation_detail_parameter_append,
      vumo_collection_credential_presentation_detail_parameter_destroy);
  // The native setter takes both lists at once, so the parameters are always given along with the
  // types they go with. Both collections are released after this call, when the function ends.
  vumo_message_content_credential_presentation_request_builder_details(native(), types.get(), collection.get());
  return *this;
}

CredentialPresentationRequestBuilder& CredentialPresentationRequestBuilder::Proof(
    const credential::VerifiablePresentation& presentation) & {
  vumo_message_content_credential_presentation_request_builder_proof(
      native(), credential::verifiablePresentationPtr(presentation));
  return *this;
}

CredentialPresentationRequestBuilder& CredentialPresentationRequestBuilder::Expires(TimePoint time) & {
  // The builder takes a count of Unix seconds, so a fraction of a second in the time point does
  // not reach the request.
  vumo_message_content_credential_presentation_request_builder_expires(native(),
                                                                       binding::internal::unixSeconds(time));
  return *this;
}

Result<Content> CredentialPresentationRequestBuilder::Finish() const {
  // The builder survives this call, so after a failure the caller can set what was missing and
  // finish again.
  return internal::finish(native(), vumo_message_content_credential_presentation_request_builder_finish);
}

CredentialPresentationRequestBuilder NewCredentialPresentationRequest() {
  // Without the adopt tag's transfer of ownership, nothing here would release the native builder.
  return CredentialPresentationRequestBuilder(binding::internal::adopt,
                                              vumo_message_content_credential_presentation_request_builder_init());
}

std::optional<Bytes> CredentialPresentationResponse::ResponseTo() const {
  // Comparing this with the ID of the request's Content matches the response to it. The optional
  // is empty when there is no id to compare.
  return binding::internal::copyFixed(vumo_message_content_credential_presentation_response_response_to(native()),
                                      kMessageIdLength);
}

ResponseStatus CredentialPresentationResponse::Status() const {
  // The native number is taken over as it is, so ResponseStatusForbidden arrives as 6. Code that
  // switches on the result needs a default for numbers above 9.
  return static_cast<ResponseStatus>(vumo_message_content_credential_presentation_response_status(native()));
}

std::optional<std::vector<credential::VerifiablePresentation>> CredentialPresentationResponse::Presentations() const {
  // One presentation that does not parse makes the whole result nullopt, and the readable ones are
  // not returned either.
  return internal::takePresentations(
      vumo_message_content_credential_presentation_response_verifiable_presentations(native()));
}

Result<CredentialPresentationResponse> DecodeCredentialPresentationResponse(const Content& content) {
  // A content of another kind ends here with an error status, so the getters above only ever run
  // on a decoded presentation response.
  return internal::decode<CredentialPresentationResponse>(content,
                                                          vumo_message_content_as_credential_presentation_response);
}

}  // namespace vumo::binding::message
