#pragma once

// Asking a peer to sign identity document operations, and reading what it signed.

#include <optional>
#include <utility>
#include <vector>

#include <vumo.h>

#include "credential/presentation.hpp"
#include "identity/operation.hpp"
#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "message/content.hpp"
#include "message/enums.hpp"
#include "object/object.hpp"
#include "signing/public_key.hpp"
#include "status/error.hpp"

namespace vumo::binding::message {

// The identity-document-operation view of a payload: its own copies of the address and the
// operation.
class SigningIdentityDocumentOperation
    : public internal::Wrapper<vumo_message_content_signing_payload_identity_document_operation,
                               vumo_message_content_signing_payload_identity_document_operation_destroy> {
 public:
  using Wrapper::Wrapper;

  signing::PublicKey DocumentAddress() const;
  // A copy carrying every signature the payload holds.
  identity::Operation Operation() const;
};

// One thing to sign: today always a document address with an operation on that document.
class SigningPayload : public internal::Wrapper<vumo_message_content_signing_payload,
                                                vumo_message_content_signing_payload_destroy> {
 public:
  using Wrapper::Wrapper;

  SigningPayloadType PayloadType() const;
  Result<SigningIdentityDocumentOperation> AsIdentityDocumentOperation() const;
};

SigningPayload NewSigningIdentityDocumentOperation(const signing::PublicKey& documentAddress,
                                                   const identity::Operation& operation);

inline SigningPayload newSigningPayload(vumo_message_content_signing_payload* handle) {
  return SigningPayload(internal::adopt, handle);
}
inline vumo_message_content_signing_payload* signingPayloadPtr(const SigningPayload& value) { return value.native(); }

class SigningRequestBuilder : public internal::Wrapper<vumo_message_content_signing_request_builder,
                                                       vumo_message_content_signing_request_builder_destroy> {
 public:
  using Wrapper::Wrapper;

  // Replaces the expiry (preset: network time at creation plus one hour).
  SigningRequestBuilder& Expires(TimePoint time) &;
  SigningRequestBuilder Expires(TimePoint time) && {
    Expires(time);
    return std::move(*this);
  }
  SigningRequestBuilder& Payload(const SigningPayload& payload) &;
  SigningRequestBuilder Payload(const SigningPayload& payload) && {
    Payload(payload);
    return std::move(*this);
  }
  // The signer must pass a liveness check before signing.
  SigningRequestBuilder& RequireLiveness() &;
  SigningRequestBuilder RequireLiveness() && {
    RequireLiveness();
    return std::move(*this);
  }
  // Fails only with the status of an operation that cannot be encoded.
  Result<Content> Finish() const;
};

SigningRequestBuilder NewSigningRequest();

class SigningResponse
    : public internal::Wrapper<vumo_message_content_signing_response, vumo_message_content_signing_response_destroy> {
 public:
  using Wrapper::Wrapper;

  // The id of the answered request; empty when the peer sent none of 20 bytes.
  std::optional<Bytes> ResponseTo() const;
  ResponseStatus Status() const;
  // STATUS_MESSAGE_CONTENT_MISSING for a payload without content,
  // STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH for an address that is not a key, or the status
  // of an operation that does not decode for its address.
  Result<std::vector<SigningPayload>> Payloads() const;
  // Empty (no list) when one of the carried presentations does not parse.
  std::optional<std::vector<credential::VerifiablePresentation>> Presentations() const;
  std::vector<object::Object> Assets() const;
};

// STATUS_MESSAGE_CONTENT_UNKNOWN for a content of another kind.
Result<SigningResponse> DecodeSigningResponse(const Content& content);

}  // namespace vumo::binding::message
