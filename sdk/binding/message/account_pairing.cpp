/*
 * Reads an account pairing request out of a message's content and builds the content of the
 * response to it. Decoding yields a request whose accessors ask its native handle on each call.
 * The response side gathers its parts in one native builder through chained setters that report no
 * errors, and Finish turns them into content or an error.
 */
#include "message/account_pairing.hpp"

#include "message/builder.hpp"

namespace vumo::binding::message {

using binding::internal::fromUnix;

std::optional<signing::PublicKey> AccountPairingRequest::Address() const {
  vumo_signing_public_key* address = vumo_message_content_account_pairing_request_address(native());
  // A null address means the request gives none; callers must test the optional before using the
  // key.
  if (address == nullptr) return std::nullopt;
  return signing::newSigningPublicKey(address);
}

vumo_identity_key_role AccountPairingRequest::Roles() const {
  return vumo_message_content_account_pairing_request_roles(native());
}

Time AccountPairingRequest::Expires() const {
  // Whole Unix seconds, so 90 reads as 00:01:30 UTC on 1 January 1970. Nothing here compares it
  // with the clock; that is left to the caller.
  return fromUnix(vumo_message_content_account_pairing_request_expires(native()));
}

Result<AccountPairingRequest> DecodeAccountPairingRequest(const Content& content) {
  return internal::decode<AccountPairingRequest>(content, vumo_message_content_as_account_pairing_request);
}

AccountPairingResponseBuilder& AccountPairingResponseBuilder::ResponseTo(std::span<const std::uint8_t> id) & {
  // No length check happens at this level, and the chain has no way to report an id that was not
  // taken.
  internal::responseTo(native(), id, vumo_message_content_account_pairing_response_builder_response_to);
  return *this;
}

AccountPairingResponseBuilder& AccountPairingResponseBuilder::Status(ResponseStatus status) & {
  // The number is passed on untranslated, so the values of ResponseStatus must stay equal to the
  // interface's.
  vumo_message_content_account_pairing_response_builder_status(native(),
                                                               static_cast<vumo_message_response_status>(status));
  return *this;
}

AccountPairingResponseBuilder& AccountPairingResponseBuilder::DocumentAddress(const signing::PublicKey& address) & {
  vumo_message_content_account_pairing_response_builder_document_address(native(),
                                                                         signing::signingPublicKeyPtr(address));
  return *this;
}

AccountPairingResponseBuilder& AccountPairingResponseBuilder::Operation(const identity::Operation& operation) & {
  // Lends the operation's handle for the call; the caller's wrapper goes on owning it.
  vumo_message_content_account_pairing_response_builder_operation(native(), identity::operationPtr(operation));
  return *this;
}

AccountPairingResponseBuilder& AccountPairingResponseBuilder::Presentation(
    const credential::VerifiablePresentation& presentation) & {
  vumo_message_content_account_pairing_response_builder_presentation(
      native(), credential::verifiablePresentationPtr(presentation));
  return *this;
}

AccountPairingResponseBuilder& AccountPairingResponseBuilder::Asset(const object::Object& asset) & {
  vumo_message_content_account_pairing_response_builder_asset(native(), object::objectPtr(asset));
  return *this;
}

Result<Content> AccountPairingResponseBuilder::Finish() const {
  return internal::finish(native(), vumo_message_content_account_pairing_response_builder_finish);
}

AccountPairingResponseBuilder NewAccountPairingResponse() {
  return AccountPairingResponseBuilder(binding::internal::adopt,
                                       vumo_message_content_account_pairing_response_builder_init());
}

}  // namespace vumo::binding::message
