/*
 * Moves message contents across the C boundary in both directions. On the way out, a builder goes
 * through finish, which stamps it with the network clock and wraps the result in a new handle.
 * Before that, the response setters fill the ResponseParts a builder holds, dropping or clearing
 * values that do not fit. On the way back, the readers turn stored references, JSON texts and
 * addresses into new heap objects that the caller then owns.
 */
#include "content/parts.hpp"

#include "message/codec.hpp"
#include "message/credential_requests.hpp"
#include "records/text_arguments.hpp"
#include "status/conversion.hpp"
#include "time/ntp.hpp"

namespace vumo::interface::content {

namespace message = core::message;

// The clock is read at the call, so the time a content gets is that of finishing, not of creating
// the builder. The builder is taken as const and stays with its owner.
template <class Builder>
vumo_status finish(const Builder& builder, vumo_message_content** out) {
  auto made = builder.finish(core::time::ntp::network_now_unix_seconds());
  if (!made) return error_to_status(made.error());
  *out = new vumo_message_content{std::move(*made)};
  return STATUS_OK;
}

// The template body is visible in this source file alone, so other sources can link only against
// the builder types instantiated here. A new builder type needs its own line in this list, or its
// finish export fails to link.
template vumo_status finish(const message::ChatBuilder&, vumo_message_content**);
template vumo_status finish(const message::ReceiptBuilder&, vumo_message_content**);
template vumo_status finish(const message::IntroductionBuilder&, vumo_message_content**);
template vumo_status finish(const message::CredentialContentBuilder&, vumo_message_content**);
template vumo_status finish(const message::DiscoveryRequestBuilder&, vumo_message_content**);
template vumo_status finish(const message::DiscoveryResponseBuilder&, vumo_message_content**);
template vumo_status finish(const message::AccountPairingRequestBuilder&, vumo_message_content**);
template vumo_status finish(const message::AccountPairingResponseBuilder&, vumo_message_content**);
template vumo_status finish(const message::CredentialPresentationRequestBuilder&, vumo_message_content**);
template vumo_status finish(const message::CredentialPresentationResponseBuilder&, vumo_message_content**);
template vumo_status finish(const message::CredentialVerificationRequestBuilder&, vumo_message_content**);
template vumo_status finish(const message::CredentialVerificationResponseBuilder&, vumo_message_content**);
template vumo_status finish(const message::SigningRequestBuilder&, vumo_message_content**);
template vumo_status finish(const message::SigningResponseBuilder&, vumo_message_content**);

// The bytes are copied into the parts, so the caller's buffer is free once this returns. A second
// call replaces the earlier id.
void set_response_to(message::ResponseParts& parts, const std::uint8_t* id) { parts.response_to = message_id_from(id); }

void set_status(message::ResponseParts& parts, vumo_message_response_status status) {
  // Widening first lets the range test work on the plain number, whatever integer type the C
  // enumeration has, since a C caller can pass a number that is no enumerator.
  const auto value = static_cast<long long>(status);
  // The cast keeps the number, so both status enumerations must agree on every value from OK to
  // CONFLICT. A value outside that range also clears a status set by an earlier call.
  if (value >= RESPONSE_STATUS_OK && value <= RESPONSE_STATUS_CONFLICT)
    parts.status = static_cast<message::ResponseStatus>(value);
  else
    parts.status.reset();
}

// Text that is not UTF-8 leaves a message set earlier in place.
void set_error_message(message::ResponseParts& parts, const char* text) {
  if (auto utf8 = utf8_argument(text)) parts.error_message.emplace(*utf8);
}

vumo_message_response_status status_of(const message::ResponseHeader& header) {
  return static_cast<vumo_message_response_status>(message::response_status(header));
}

namespace {

// All or nothing: the unique_ptr owns the partial collection until the end, so an early return
// frees it. With three texts of which the second is bad, the first parsed value is freed and the
// answer is null. No texts at all give an empty collection, not null.
template <class Collection, class Value>
Collection* parsed(const message::JsonTexts& texts) {
  auto collection = std::make_unique<Collection>();
  for (const auto& text : texts) {
    auto value = Value::from_json(text);
    if (!value) return nullptr;
    collection->push(std::move(*value));
  }
  return collection.release();
}

}  // namespace

// Nothing is parsed here, so the result is never null, and no references give an empty collection.
// MIME type, id and key are the fields carried over.
vumo_collection_object* objects_of(const std::vector<message::Object>& references) {
  auto* collection = new vumo_collection_object{};
  for (const auto& reference : references) {
    core::crypto::aead::Object object;
    object.mime_type = reference.mime;
    object.id = reference.id;
    object.key = reference.key;
    collection->push(std::move(object));
  }
  return collection;
}

vumo_collection_verifiable_presentation* presentations_of(const message::JsonTexts& texts) {
  return parsed<vumo_collection_verifiable_presentation, core::credential::VerifiablePresentation>(texts);
}

vumo_collection_verifiable_credential* credentials_of(const message::JsonTexts& texts) {
  return parsed<vumo_collection_verifiable_credential, core::credential::VerifiableCredential>(texts);
}

vumo_signing_public_key* key_of(const vumo_bytes& address) {
  if (address.size() < kSigningKeySize) return nullptr;
  return new vumo_signing_public_key{address};
}

}  // namespace vumo::interface::content
