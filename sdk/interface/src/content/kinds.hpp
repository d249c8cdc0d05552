#pragma once

// The records behind the handles of decoded content kinds. Each holds its own copy of the
// kind taken out of a `vumo_message_content`; the response kinds also keep the header's
// error message as a C text so that its accessor can hand out `const char *`.

#include <optional>
#include <string>

#include "message/content.hpp"
#include "records/values.hpp"
#include "vumo.h"

namespace vumo::interface::content {

// The C text of a response's error message: absent when the message holds a NUL byte, since
// a C text could only show part of it.
inline std::optional<std::string> error_message_text(const vumo::core::message::ResponseHeader& header) {
  if (header.error_message.find('\0') != std::string::npos) return std::nullopt;
  return header.error_message;
}

}  // namespace vumo::interface::content

struct vumo_message_content_credential_verification_request {
  vumo::core::message::CredentialVerificationRequest request;
};

struct vumo_message_content_credential_verification_response {
  vumo::core::message::CredentialVerificationResponse response;
  std::optional<std::string> error_message;  // from `error_message_text`
};

struct vumo_message_content_credential_presentation_request {
  vumo::core::message::CredentialPresentationRequest request;
};

struct vumo_message_content_credential_presentation_response {
  vumo::core::message::CredentialPresentationResponse response;
  std::optional<std::string> error_message;  // from `error_message_text`
};

struct vumo_message_content_chat {
  vumo::core::message::Chat chat;
  std::optional<std::string> message;  // absent when the text holds a NUL byte
};

struct vumo_message_content_receipt {
  vumo::core::message::Receipt receipt;
};

struct vumo_message_content_credential {
  vumo::core::message::CredentialContent credential;
};

struct vumo_message_content_introduction {
  vumo::core::message::Introduction introduction;
};

struct vumo_message_content_discovery_request {
  vumo::core::message::DiscoveryRequest request;
};

struct vumo_message_content_discovery_response {
  std::optional<std::string> error_message;  // from `error_message_text`
  vumo::core::message::DiscoveryResponse response;
};

struct vumo_message_content_account_pairing_request {
  vumo::core::message::AccountPairingRequest request;
};

struct vumo_message_content_account_pairing_response {
  std::optional<std::string> error_message;  // from `error_message_text`
  vumo::core::message::AccountPairingResponse response;
};

struct vumo_message_content_signing_request {
  vumo::core::message::SigningRequest request;
};

struct vumo_message_content_signing_response {
  std::optional<std::string> error_message;  // from `error_message_text`
  vumo::core::message::SigningResponse response;
};

// One operation to be signed, with the address of its identity document. Both payload
// handles hold the same parts.
struct vumo_message_content_signing_payload {
  vumo::core::message::DocumentOperation payload;
};

struct vumo_message_content_signing_payload_identity_document_operation {
  vumo::core::message::DocumentOperation payload;
};

struct vumo_collection_message_content_signing_payload
    : vumo_collection_of<vumo::core::message::DocumentOperation> {};
