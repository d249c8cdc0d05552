/*
 * Gives C callers the network time and the decoding, reading and release of tokens; a failed
 * decode comes back as a status, a decoded token as a heap handle.
 */
#include "records/values.hpp"
#include "status/conversion.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"

extern "C" {

VUMO_EXPORT int64_t vumo_ntp_now(void) { return vumo::core::time::ntp::network_now_unix_seconds(); }

VUMO_EXPORT void vumo_ntp_enable(void) { vumo::core::time::ntp::enable(); }

VUMO_EXPORT void vumo_ntp_disable(void) { vumo::core::time::ntp::disable(); }

VUMO_EXPORT vumo_status vumo_token_decode(const uint8_t* bytes, size_t len, vumo_token** out) {
  auto token = vumo::core::token::Token::decode(vumo::core::token::ByteView(bytes, len));
  // On failure *out is not written, so the caller's pointer keeps its earlier value.
  if (!token) return vumo::interface::error_to_status(std::move(token.error()));
  *out = new vumo_token{std::move(*token)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_token_destroy(vumo_token* token) { delete token; }

VUMO_EXPORT size_t vumo_collection_token_len(const vumo_collection_token* collection) { return collection->size(); }

VUMO_EXPORT vumo_token* vumo_collection_token_at(const vumo_collection_token* collection, size_t index) {
  const auto* token = collection->at(index);
  // Each hit allocates a separate token that the caller destroys besides the collection; a null
  // from at becomes NULL.
  return token != nullptr ? new vumo_token{*token} : nullptr;
}

VUMO_EXPORT void vumo_collection_token_destroy(vumo_collection_token* collection) { delete collection; }

}  // extern "C"
