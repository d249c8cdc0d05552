// The content handle: its kind, its id, its release, and the converters that take one kind
// out of it as an independent reader handle.

#include "content/kinds.hpp"
#include "content/parts.hpp"
#include "records/fixed_length.hpp"
#include "records/records.hpp"

namespace {

namespace message = vumo::core::message;
using vumo::interface::content::error_message_text;

// Writes a new handle made from a copy of the kind's record, or answers
// STATUS_MESSAGE_CONTENT_UNKNOWN and leaves `out` alone when the content is of another kind.
template <class Kind, class Handle, class Make>
vumo_status convert(const vumo_message_content* content, Handle** out, Make make) {
  // The pointer is borrowed from the content, so `make` has to copy what it needs: the new handle
  // must stay usable after the content is destroyed. `Kind` cannot be deduced from the arguments
  // and is named by each caller.
  const auto* kind = content->content.get_if<Kind>();
  // This check runs before `make`, so a mismatch allocates nothing. Asking chat content for a
  // receipt ends here.
  if (kind == nullptr) return STATUS_MESSAGE_CONTENT_UNKNOWN;
  *out = make(*kind);
  return STATUS_OK;
}

// Fits handles whose only member is the record, since the braces fill the first member with the
// copy. Handles with a cached text need more than this and go through another converter.
template <class Kind, class Handle>
vumo_status convert_plain(const vumo_message_content* content, Handle** out) {
  return convert<Kind>(content, out, [](const Kind& kind) { return new Handle{kind}; });
}

// Response handles keep the header's error message as a C text next to their record.
template <class Kind, class Handle>
vumo_status convert_response(const vumo_message_content* content, Handle** out) {
  // Members are set by name because the response handles differ in layout: `error_message` comes
  // first in the discovery, account pairing and signing handles, but second in the two credential
  // ones.
  return convert<Kind>(content, out, [](const Kind& kind) {
    auto* handle = new Handle{};
    handle->response = kind;
    handle->error_message = error_message_text(kind.header);
    return handle;
  });
}

// Absent text is skipped, so the destroy functions can call this without knowing whether a text
// was cached.
void clear(std::optional<std::string>& text) {
  if (text) vumo::interface::clear_text(*text);
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_message_content_type vumo_message_content_type_of(const vumo_message_content* content) {
  // The cast carries the number over unchecked, so the values given by `interface_content_type_of`
  // have to agree with the enum in the C header.
  return static_cast<vumo_message_content_type>(message::interface_content_type_of(content->content));
}

VUMO_EXPORT const uint8_t* vumo_message_content_id(const vumo_message_content* content) {
  const auto id = content->content.id();
  return vumo::interface::fixed_length(id, vumo::interface::content::kMessageIdSize);
}

// Handles made by the converters below hold their own copies, so they stay valid after this, and
// they need their own destroy calls. Null is accepted.
VUMO_EXPORT void vumo_message_content_destroy(vumo_message_content* content) { delete content; }

VUMO_EXPORT vumo_status vumo_message_content_as_chat(const vumo_message_content* content,
                                                     vumo_message_content_chat** out) {
  // Chat has its own maker because its cached text comes from the message body, not from a
  // response header.
  return convert<message::Chat>(content, out, [](const message::Chat& chat) {
    auto* handle = new vumo_message_content_chat{chat, std::nullopt};
    // The text is cached only if a C string can show all of it. "hi" is cached, while "h", NUL,
    // "i" leaves `message` absent; the full text remains in the handle's `chat` record either way.
    if (chat.message.find('\0') == std::string::npos) handle->message = chat.message;
    return handle;
  });
}

VUMO_EXPORT vumo_status vumo_message_content_as_receipt(const vumo_message_content* content,
                                                        vumo_message_content_receipt** out) {
  // A receipt has no text to hand out as a C string, so copying the record is all that is needed.
  return convert_plain<message::Receipt>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_credential(const vumo_message_content* content,
                                                           vumo_message_content_credential** out) {
  return convert_plain<message::CredentialContent>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_introduction(const vumo_message_content* content,
                                                             vumo_message_content_introduction** out) {
  return convert_plain<message::Introduction>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_discovery_request(const vumo_message_content* content,
                                                                  vumo_message_content_discovery_request** out) {
  // Requests carry no error message, so the plain converter is enough here, while the matching
  // response needs the other one.
  return convert_plain<message::DiscoveryRequest>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_discovery_response(const vumo_message_content* content,
                                                                   vumo_message_content_discovery_response** out) {
  return convert_response<message::DiscoveryResponse>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_account_pairing_request(
    const vumo_message_content* content, vumo_message_content_account_pairing_request** out) {
  return convert_plain<message::AccountPairingRequest>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_account_pairing_response(
    const vumo_message_content* content, vumo_message_content_account_pairing_response** out) {
  return convert_response<message::AccountPairingResponse>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_credential_verification_request(
    const vumo_message_content* content, vumo_message_content_credential_verification_request** out) {
  return convert_plain<message::CredentialVerificationRequest>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_credential_verification_response(
    const vumo_message_content* content, vumo_message_content_credential_verification_response** out) {
  // `convert_plain` would compile here too, as `response` is the first member, but it would leave
  // `error_message` absent even when the header has one.
  return convert_response<message::CredentialVerificationResponse>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_credential_presentation_request(
    const vumo_message_content* content, vumo_message_content_credential_presentation_request** out) {
  return convert_plain<message::CredentialPresentationRequest>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_credential_presentation_response(
    const vumo_message_content* content, vumo_message_content_credential_presentation_response** out) {
  return convert_response<message::CredentialPresentationResponse>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_signing_request(const vumo_message_content* content,
                                                                vumo_message_content_signing_request** out) {
  return convert_plain<message::SigningRequest>(content, out);
}

VUMO_EXPORT vumo_status vumo_message_content_as_signing_response(const vumo_message_content* content,
                                                                 vumo_message_content_signing_response** out) {
  // The error message is copied into the handle at this point, so reading it later does not depend
  // on the content any more.
  return convert_response<message::SigningResponse>(content, out);
}

// Cached C texts are emptied before they go, so that a stale pointer reads as empty text.

VUMO_EXPORT void vumo_message_content_chat_destroy(vumo_message_content_chat* chat) {
  // `delete` would accept null, but `clear` reads a member first, so null has to be turned away
  // here.
  if (chat == nullptr) return;
  clear(chat->message);
  delete chat;
}

// With no cached text to empty, a plain `delete` is enough, and it covers null as well.
VUMO_EXPORT void vumo_message_content_receipt_destroy(vumo_message_content_receipt* receipt) { delete receipt; }

VUMO_EXPORT void vumo_message_content_credential_destroy(vumo_message_content_credential* credential) {
  delete credential;
}

VUMO_EXPORT void vumo_message_content_introduction_destroy(vumo_message_content_introduction* introduction) {
  delete introduction;
}

VUMO_EXPORT void vumo_message_content_discovery_request_destroy(vumo_message_content_discovery_request* request) {
  delete request;
}

VUMO_EXPORT void vumo_message_content_discovery_response_destroy(vumo_message_content_discovery_response* response) {
  // The null check has to come before `clear`, which is handed a member of the response.
  if (response == nullptr) return;
  clear(response->error_message);
  delete response;
}

VUMO_EXPORT void vumo_message_content_account_pairing_request_destroy(
    vumo_message_content_account_pairing_request* request) {
  delete request;
}

VUMO_EXPORT void vumo_message_content_account_pairing_response_destroy(
    vumo_message_content_account_pairing_response* response) {
  if (response == nullptr) return;
  // Emptying has to happen while the handle is still alive; after `delete` the string no longer
  // exists.
  clear(response->error_message);
  delete response;
}

VUMO_EXPORT void vumo_message_content_signing_request_destroy(vumo_message_content_signing_request* request) {
  delete request;
}

VUMO_EXPORT void vumo_message_content_signing_response_destroy(vumo_message_content_signing_response* response) {
  // Same order as for the other responses: null check, then emptying the text, then release.
  if (response == nullptr) return;
  clear(response->error_message);
  delete response;
}

VUMO_EXPORT vumo_key_package* vumo_key_package_clone(const vumo_key_package* key_package) {
  // The copy is a separate handle, so original and clone are each released on their own. The
  // source is dereferenced unchecked and must not be null.
  return new vumo_key_package{*key_package};
}

VUMO_EXPORT vumo_welcome* vumo_welcome_clone(const vumo_welcome* welcome) { return new vumo_welcome{*welcome}; }

}  // extern "C"
