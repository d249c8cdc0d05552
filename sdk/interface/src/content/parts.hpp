#pragma once

// What the content builders and readers share: headers of new contents, the conversions of
// objects, presentations and credentials to their wire form and back, and the response parts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "content/builders.hpp"
#include "message/content.hpp"
#include "records/values.hpp"
#include "vumo.h"

namespace vumo::interface::content {

// A message id is 20 bytes; a setter reads exactly that many from the caller's pointer.
inline constexpr std::size_t kMessageIdSize = vumo::core::message::kContentIdSize;

inline vumo_bytes message_id_from(const std::uint8_t* id) { return vumo_bytes(id, id + kMessageIdSize); }

// The stored id when it has the length the caller assumes, else NULL: a caller that gets no
// length must never read past a shorter value.
inline const std::uint8_t* message_id_or_null(const vumo_bytes& id) {
  return id.size() == kMessageIdSize ? id.data() : nullptr;
}

// Writes the new content and answers STATUS_OK.
inline vumo_status hand_out(core::message::Content made, vumo_message_content** out) {
  *out = new vumo_message_content{std::move(made)};
  return STATUS_OK;
}

// A new content's header: a fresh random id, issued at the network clock's now.
core::message::Header new_header();
core::message::RequestHeader new_request_header(std::int64_t expires);

// STATUS_OK, or the first response part that is missing. A status outside the enumeration
// counts as missing, as RESPONSE_STATUS_UNKNOWN does.
vumo_status check_response(const ResponseParts& parts);
core::message::ResponseHeader new_response_header(const ResponseParts& parts);

// Setters of the response parts.
void set_response_to(ResponseParts& parts, const std::uint8_t* id);
void set_status(ResponseParts& parts, vumo_message_response_status status);
void set_error_message(ResponseParts& parts, const char* text);

vumo_message_response_status status_of(const core::message::ResponseHeader& header);

// Each input converted in order; the first that fails gives its status.
vumo_status to_references(const std::vector<core::crypto::aead::Object>& objects,
                          std::vector<core::message::Object>& out);
vumo_status to_json(const std::vector<core::credential::VerifiablePresentation>& presentations,
                    core::message::JsonTexts& out);
vumo_status to_json(const std::vector<core::credential::VerifiableCredential>& credentials,
                    core::message::JsonTexts& out);

// Readers: new collections, or NULL when any text does not parse.
vumo_collection_object* objects_of(const std::vector<core::message::Object>& references);
vumo_collection_verifiable_presentation* presentations_of(const core::message::JsonTexts& texts);
vumo_collection_verifiable_credential* credentials_of(const core::message::JsonTexts& texts);

// A signing public key, and so an identity document address: one key-type byte and 32 key
// bytes.
inline constexpr std::size_t kSigningKeySize = 33;

// A new key holding all of `address`, or NULL when it is shorter than a signing key.
vumo_signing_public_key* key_of(const vumo_bytes& address);

}  // namespace vumo::interface::content
