#pragma once

// The records behind the value handles that more than one family of exports hands out or
// takes: keys and buffers, objects and tokens, credentials and presentations, identity
// documents and operations, message contents and summaries, and the collections of them.
// Each record owns its fields outright (a copy is a deep copy: the copy constructor); a
// family's own records (builders, decoded content kinds) live beside its exports.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "credential/address.hpp"
#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "credential/registry.hpp"
#include "crypto/object_encryption.hpp"
#include "event/notification.hpp"
#include "hashgraph/hashgraph.hpp"
#include "hashgraph/operation.hpp"
#include "message/content.hpp"
#include "message/parameter.hpp"
#include "message/summary.hpp"
#include "token/token.hpp"
#include "transport/rpc/rpc.hpp"
#include "vumo.h"

using vumo_bytes = std::vector<std::uint8_t>;

// ---- keys and buffers ---------------------------------------------------------------------

struct vumo_signing_public_key {
  vumo_bytes bytes;  // the 33 key bytes
};

struct vumo_exchange_public_key {
  vumo_bytes bytes;  // the 33 key bytes
};

struct vumo_bytes_buffer {
  vumo_bytes bytes;
};

struct vumo_string_buffer {
  std::string text;  // holds no NUL byte, so c_str() is the whole text
};

// ---- objects, tokens, platform records ----------------------------------------------------

struct vumo_object {
  vumo::core::crypto::aead::Object object;
  std::string mime;  // the C text of object.mime_type, made when the handle is made
};

struct vumo_token {
  vumo::core::token::Token token;
};

struct vumo_platform_push {
  std::int32_t kind = 0;  // vumo_platform_push_type
  vumo_bytes address;
  vumo_bytes device_token;
};

struct vumo_document_scan_result {
  std::string document_type;  // holds no NUL byte
  std::vector<std::pair<std::string, std::string>> fields;
};

// ---- credentials and presentations --------------------------------------------------------

struct vumo_verifiable_credential {
  vumo::core::credential::VerifiableCredential credential;
};

struct vumo_verifiable_presentation {
  vumo::core::credential::VerifiablePresentation presentation;
};

struct vumo_credential {
  vumo::core::credential::Credential credential;
};

struct vumo_presentation {
  vumo::core::credential::Presentation presentation;
};

struct vumo_credential_address {
  vumo::core::credential::Address address;
};

// A stored record of a credential shared with an address. The licence is kept but never
// handed out.
struct vumo_credential_exchange {
  vumo_bytes with_address;
  vumo_bytes credential_hash;
  std::optional<vumo_bytes> licence;
  std::int64_t shared_at = 0;
};

struct vumo_trusted_issuer_registry {
  vumo::core::credential::TrustedIssuerRegistry registry;
};

// ---- identity documents and operations ----------------------------------------------------

struct vumo_identity_document {
  vumo::core::hashgraph::Hashgraph document;  // moves only: its key nodes are shared
};

struct vumo_identity_operation {
  vumo::core::hashgraph::Operation operation;
};

// ---- message contents, summaries and notifications ----------------------------------------

struct vumo_message_content {
  vumo::core::message::Content content;
};

struct vumo_message_content_summary {
  vumo::core::message::ContentSummary summary;
};

struct vumo_message_content_summary_description {
  vumo::core::message::ContentSummaryDescription description;
};

struct vumo_message_content_parameter_value {
  vumo::core::message::ParameterValue value;
};

struct vumo_notification {
  vumo::core::event::Notification notification;
};

// ---- collections --------------------------------------------------------------------------
// Elements are held one allocation each, so a borrowed pointer into an element stays where
// it is while the collection grows.

template <class Element>
struct vumo_collection_of {
  std::vector<std::unique_ptr<Element>> elements;

  vumo_collection_of() = default;
  vumo_collection_of(const vumo_collection_of& other) {
    elements.reserve(other.elements.size());
    for (const auto& element : other.elements) elements.push_back(std::make_unique<Element>(*element));
  }
  vumo_collection_of& operator=(const vumo_collection_of&) = delete;

  void push(Element element) { elements.push_back(std::make_unique<Element>(std::move(element))); }
  std::size_t size() const { return elements.size(); }
  const Element* at(std::size_t index) const { return index < elements.size() ? elements[index].get() : nullptr; }
};

struct vumo_collection_signing_public_key : vumo_collection_of<vumo_bytes> {};
struct vumo_collection_bytes_buffer : vumo_collection_of<vumo_bytes> {};
struct vumo_collection_string_buffer : vumo_collection_of<std::string> {};
struct vumo_collection_credential_type : vumo_collection_of<std::string> {};
struct vumo_collection_presentation_type : vumo_collection_of<std::string> {};
struct vumo_collection_value_key : vumo_collection_of<std::string> {};
struct vumo_collection_credential_claim_field : vumo_collection_of<std::string> {};
struct vumo_collection_key_value_pair : vumo_collection_of<std::pair<std::string, std::string>> {};
struct vumo_collection_message_id : vumo_collection_of<vumo_bytes> {};
struct vumo_collection_object : vumo_collection_of<vumo::core::crypto::aead::Object> {};
struct vumo_collection_token : vumo_collection_of<vumo::core::token::Token> {};
struct vumo_collection_verifiable_credential : vumo_collection_of<vumo::core::credential::VerifiableCredential> {};
struct vumo_collection_verifiable_presentation : vumo_collection_of<vumo::core::credential::VerifiablePresentation> {};
struct vumo_collection_credential_address : vumo_collection_of<vumo::core::credential::Address> {};
struct vumo_collection_credential_exchange : vumo_collection_of<vumo_credential_exchange> {};
struct vumo_collection_message_content_summary_description
    : vumo_collection_of<vumo::core::message::ContentSummaryDescription> {};
