#pragma once

// What the content exports share: finishing a builder into a new content handle, the
// response parts' setters and status, and the readers' conversions back to interface values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "message/builders.hpp"
#include "message/content.hpp"
#include "records/fixed_length.hpp"
#include "records/values.hpp"
#include "vumo.h"

namespace vumo::interface::content {

// A message id is 20 bytes; a setter reads exactly that many from the caller's pointer.
inline constexpr std::size_t kMessageIdSize = vumo::core::message::kContentIdSize;

inline vumo_bytes message_id_from(const std::uint8_t* id) { return vumo_bytes(id, id + kMessageIdSize); }

// The stored id when it has the length the caller assumes, else NULL: a caller that gets no
// length must never read past a shorter value.
inline const std::uint8_t* message_id_or_null(const vumo_bytes& id) {
  return fixed_length(id, kMessageIdSize);
}

// Finishes `builder` at the network clock's now; on success writes the new content to
// `out`, else answers the error's status and leaves `out` alone.
template <class Builder>
vumo_status finish(const Builder& builder, vumo_message_content** out);

// Setters of the response parts.
void set_response_to(core::message::ResponseParts& parts, const std::uint8_t* id);
// A value outside the enumeration names no status: finish then refuses the response, as it
// does for RESPONSE_STATUS_UNKNOWN.
void set_status(core::message::ResponseParts& parts, vumo_message_response_status status);
// Ignored unless the text is UTF-8.
void set_error_message(core::message::ResponseParts& parts, const char* text);

vumo_message_response_status status_of(const core::message::ResponseHeader& header);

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
