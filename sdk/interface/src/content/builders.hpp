#pragma once

// The records behind the content builders. Each holds the parts in their interface form
// (objects, presentations, tokens, operations) until finish turns them into a content.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/callbacks.hpp"
#include "message/codec.hpp"
#include "message/content.hpp"
#include "records/values.hpp"
#include "vumo.h"

namespace vumo::interface::content {

// A status that no setter wrote: the state after init.
inline constexpr std::uint8_t kStatusUnset = 10;

// The parts every response builder shares.
struct ResponseParts {
  std::optional<vumo_bytes> response_to;
  std::optional<std::string> error_message;
  std::uint8_t status = kStatusUnset;
};

}  // namespace vumo::interface::content

struct vumo_message_content_chat_builder {
  std::optional<std::string> message;
  std::optional<vumo_bytes> reference;
  std::vector<vumo::core::crypto::aead::Object> attachments;
};

struct vumo_message_content_receipt_builder {
  std::vector<vumo_bytes> read;
  std::vector<vumo_bytes> delivered;
};

struct vumo_message_content_introduction_builder {
  std::optional<vumo_bytes> document_address;
  std::vector<vumo::core::credential::VerifiablePresentation> presentations;
  std::vector<vumo::core::crypto::aead::Object> assets;
  std::vector<vumo::core::token::Token> tokens;
};

struct vumo_message_content_credential_builder {
  std::vector<vumo::core::credential::VerifiablePresentation> presentations;
  std::vector<vumo::core::credential::VerifiableCredential> credentials;
  std::vector<vumo::core::crypto::aead::Object> assets;
};

struct vumo_message_content_discovery_request_builder {
  vumo::core::message::DiscoveryRequestBuilder builder;
};

struct vumo_message_content_discovery_response_builder {
  vumo::interface::content::ResponseParts response;
};

struct vumo_message_content_account_pairing_request_builder {
  vumo::core::message::AccountPairingRequestBuilder builder;
  std::uint64_t roles = 0;  // the union of every role set so far
};

struct vumo_message_content_account_pairing_response_builder {
  vumo::interface::content::ResponseParts response;
  std::optional<vumo_bytes> document_address;
  std::optional<vumo::core::hashgraph::Operation> operation;
  std::vector<vumo::core::credential::VerifiablePresentation> presentations;
  std::vector<vumo::core::crypto::aead::Object> assets;
};

struct vumo_message_content_signing_request_builder {
  std::vector<vumo::core::message::DocumentOperation> payloads;
  std::uint64_t flags = 0;
  std::int64_t expires = 0;
};

struct vumo_message_content_signing_response_builder {
  vumo::interface::content::ResponseParts response;
  std::vector<vumo::core::message::OperationToSign> payloads;  // each with the keys to sign it
  std::vector<vumo::core::credential::VerifiablePresentation> presentations;
  std::vector<vumo::core::crypto::aead::Object> assets;
};
