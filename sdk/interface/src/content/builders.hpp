#pragma once

// The records behind the content builders: each holds the core builder of its kind, which
// keeps the parts and checks them when finished.

#include <cstdint>

#include "message/builders.hpp"
#include "message/codec.hpp"
#include "vumo.h"

struct vumo_message_content_chat_builder {
  vumo::core::message::ChatBuilder builder;
};

struct vumo_message_content_receipt_builder {
  vumo::core::message::ReceiptBuilder builder;
};

struct vumo_message_content_introduction_builder {
  vumo::core::message::IntroductionBuilder builder;
};

struct vumo_message_content_credential_builder {
  vumo::core::message::CredentialContentBuilder builder;
};

struct vumo_message_content_discovery_request_builder {
  vumo::core::message::DiscoveryRequestBuilder builder;
};

struct vumo_message_content_discovery_response_builder {
  vumo::core::message::DiscoveryResponseBuilder builder;
};

struct vumo_message_content_account_pairing_request_builder {
  vumo::core::message::AccountPairingRequestBuilder builder;
  std::uint64_t roles = 0;  // the union of every role set so far
};

struct vumo_message_content_account_pairing_response_builder {
  vumo::core::message::AccountPairingResponseBuilder builder;
};

struct vumo_message_content_signing_request_builder {
  vumo::core::message::SigningRequestBuilder builder;
};

struct vumo_message_content_signing_response_builder {
  vumo::core::message::SigningResponseBuilder builder;
};
