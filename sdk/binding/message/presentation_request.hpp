#pragma once

// Asking a peer to present credentials, and reading the presentations it sends back.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vumo.h>

#include "credential/presentation.hpp"
#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "message/content.hpp"
#include "message/enums.hpp"
#include "status/error.hpp"

namespace vumo::binding::message {

// One condition on a claim of the presented credentials: operator, claim field, claim value.
// Immutable once made; builders copy it.
class CredentialPresentationDetailParameter
    : public internal::Wrapper<vumo_credential_presentation_detail_parameter,
                               vumo_credential_presentation_detail_parameter_destroy> {
 public:
  using Wrapper::Wrapper;

  ComparisonOperator Operator() const;
  std::string ClaimField() const;
  std::string ClaimValue() const;
};

// Fails with STATUS_PARAMETER_INVALID_UTF8 when either text is not valid UTF-8 (the interface
// then makes no parameter). An operator is kept in its low 8 bits.
Result<CredentialPresentationDetailParameter> NewCredentialPresentationDetailParameter(
    ComparisonOperator op, std::string_view claimField, std::string_view claimValue);

inline CredentialPresentationDetailParameter newCredentialPresentationDetailParameter(
    vumo_credential_presentation_detail_parameter* handle) {
  return CredentialPresentationDetailParameter(internal::adopt, handle);
}
inline vumo_credential_presentation_detail_parameter* credentialPresentationDetailParameterPtr(
    const CredentialPresentationDetailParameter& value) {
  return value.native();
}

class CredentialPresentationRequestBuilder
    : public internal::Wrapper<vumo_message_content_credential_presentation_request_builder,
                               vumo_message_content_credential_presentation_request_builder_destroy> {
 public:
  using Wrapper::Wrapper;

  // Replaces the requested presentation types.
  CredentialPresentationRequestBuilder& Type(const std::vector<std::string>& types) &;
  CredentialPresentationRequestBuilder Type(const std::vector<std::string>& types) && {
    Type(types);
    return std::move(*this);
  }
  // Appends one detail: the credential types and the conditions on their claims.
  CredentialPresentationRequestBuilder& Details(const std::vector<std::string>& credentialTypes,
                                                std::span<const CredentialPresentationDetailParameter> parameters) &;
  CredentialPresentationRequestBuilder Details(const std::vector<std::string>& credentialTypes,
                                                std::span<const CredentialPresentationDetailParameter> parameters) && {
    Details(credentialTypes, parameters);
    return std::move(*this);
  }
  // Appends a presentation of the requester that travels with the request.
  CredentialPresentationRequestBuilder& Proof(const credential::VerifiablePresentation& presentation) &;
  CredentialPresentationRequestBuilder Proof(const credential::VerifiablePresentation& presentation) && {
    Proof(presentation);
    return std::move(*this);
  }
  // Replaces the expiry (preset: network time at creation plus one hour).
  CredentialPresentationRequestBuilder& Expires(TimePoint time) &;
  CredentialPresentationRequestBuilder Expires(TimePoint time) && {
    Expires(time);
    return std::move(*this);
  }
  Result<Content> Finish() const;
};

CredentialPresentationRequestBuilder NewCredentialPresentationRequest();

class CredentialPresentationResponse
    : public internal::Wrapper<vumo_message_content_credential_presentation_response,
                               vumo_message_content_credential_presentation_response_destroy> {
 public:
  using Wrapper::Wrapper;

  // The id of the answered request; empty when the peer sent none of 20 bytes.
  std::optional<Bytes> ResponseTo() const;
  ResponseStatus Status() const;
  // The carried presentations in order; empty (no list) when one of them does not parse.
  std::optional<std::vector<credential::VerifiablePresentation>> Presentations() const;
};

// STATUS_MESSAGE_CONTENT_UNKNOWN for a content of another kind.
Result<CredentialPresentationResponse> DecodeCredentialPresentationResponse(const Content& content);

}  // namespace vumo::binding::message
