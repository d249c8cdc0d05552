#pragma once

// The records behind the handles of the credential exchange contents (their builders, details,
// evidence and parameters), anonymous messages, and the helpers their exports share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/kinds.hpp"
#include "event/anonymous.hpp"
#include "message/credential_requests.hpp"
#include "records/fixed_length.hpp"
#include "records/records.hpp"
#include "records/values.hpp"
#include "status/conversion.hpp"
#include "vumo.h"

struct vumo_message_content_credential_presentation_request_builder {
  vumo::core::message::CredentialPresentationRequestBuilder builder;
};

struct vumo_message_content_credential_presentation_response_builder {
  vumo::core::message::CredentialPresentationResponseBuilder builder;
};

struct vumo_message_content_credential_verification_request_builder {
  vumo::core::message::CredentialVerificationRequestBuilder builder;
};

struct vumo_message_content_credential_verification_response_builder {
  vumo::core::message::CredentialVerificationResponseBuilder builder;
};

struct vumo_credential_presentation_detail {
  vumo::core::message::PresentationDetail detail;
};

// The operator is held as the number it was made or received with; its accessor names it.
struct vumo_credential_presentation_detail_parameter {
  vumo::core::message::PresentationDetailParameter parameter;
};

// `evidence_type` holds no NUL byte, so its c_str() is the whole type.
struct vumo_credential_verification_evidence {
  vumo::core::message::EvidenceItem evidence;
};

// `key` holds no NUL byte, so its c_str() is the whole key.
struct vumo_credential_verification_parameter {
  vumo::core::message::ParameterItem parameter;
};

struct vumo_anonymous_message {
  vumo::core::event::AnonymousMessage message;
};

struct vumo_collection_credential_presentation_detail
    : vumo_collection_of<vumo::core::message::PresentationDetail> {};
struct vumo_collection_credential_presentation_detail_parameter
    : vumo_collection_of<vumo::core::message::PresentationDetailParameter> {};
struct vumo_collection_credential_verification_evidence : vumo_collection_of<vumo::core::message::EvidenceItem> {};
struct vumo_collection_credential_verification_parameter : vumo_collection_of<vumo::core::message::ParameterItem> {};

namespace vumo::interface::content2 {

// A new key holding a copy of every byte of an address, whatever its length.
inline vumo_signing_public_key* address_key(const std::vector<std::uint8_t>& address) {
  return new vumo_signing_public_key{address};
}

// A new type collection of `texts`, or NULL when one of them holds a NUL byte.
template <class Collection>
Collection* type_collection(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (text.find('\0') != std::string::npos) return nullptr;
  }
  auto* collection = new Collection{};
  for (const auto& text : texts) collection->push(text);
  return collection;
}

// Text setters keep only UTF-8 text.
std::optional<std::string> utf8_text(const char* text);

vumo_message_content* content_handle(vumo::core::message::Content content);

}  // namespace vumo::interface::content2
