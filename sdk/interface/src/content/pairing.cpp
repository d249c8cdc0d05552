// Discovery and account pairing contents: builders and readers.

#include "content/builders.hpp"
#include "content/kinds.hpp"
#include "content/parts.hpp"
#include "records/records.hpp"
#include "status/conversion.hpp"

namespace {

namespace message = vumo::core::message;
namespace content = vumo::interface::content;

// Null stands for an absent text, which `error_message_text` leaves when the message holds a NUL
// byte. An empty message is still present and gives "". The pointer leads into the response handle
// and is good only until that handle is destroyed.
const char* error_message_of(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace

extern "C" {

// ---- discovery request --------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_discovery_request_builder* vumo_message_content_discovery_request_builder_init(void) {
  return new vumo_message_content_discovery_request_builder{};
}

VUMO_EXPORT void vumo_message_content_discovery_request_builder_key_package(
    vumo_message_content_discovery_request_builder* builder, const vumo_key_package* key_package) {
  const auto& package = key_package->key_package;
  // The three parts are passed by position: sender, package, send token.
  // `vumo_message_content_discovery_request_key_package` puts them back into the same three fields
  // on the receiving side, so a change here needs the same change there.
  builder->builder.key_package(message::DiscoveryKeyPackage{package.sender, package.package, package.send});
}

VUMO_EXPORT void vumo_message_content_discovery_request_builder_expires(
    vumo_message_content_discovery_request_builder* builder, int64_t expires) {
  // The value goes on as given; no range or unit is checked at this point.
  builder->builder.expires(expires);
}

// The builder is only read, so it has to be destroyed separately even after a successful finish.
VUMO_EXPORT vumo_status vumo_message_content_discovery_request_builder_finish(
    const vumo_message_content_discovery_request_builder* builder, vumo_message_content** out) {
  return content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_discovery_request_builder_destroy(
    vumo_message_content_discovery_request_builder* builder) {
  delete builder;
}

VUMO_EXPORT vumo_key_package* vumo_message_content_discovery_request_key_package(
    const vumo_message_content_discovery_request* request) {
  // An address shorter than a signing key cannot name a sender, so the caller gets null. The test
  // comes before the allocation, so there is nothing to free on this path.
  if (request->request.from_address.size() < content::kSigningKeySize) return nullptr;
  auto* made = new vumo_key_package{};
  // The record calls these parts `from_address`, `key_package` and `send_token`; they become
  // `sender`, `package` and `send` of a key package handle. The parts are copied, so the result
  // outlives the request, and the caller owns it.
  made->key_package.sender = request->request.from_address;
  made->key_package.package = request->request.key_package;
  made->key_package.send = request->request.send_token;
  return made;
}

VUMO_EXPORT vumo_signing_public_key* vumo_message_content_discovery_request_from_address(
    const vumo_message_content_discovery_request* request) {
  return content::key_of(request->request.from_address);
}

VUMO_EXPORT int64_t vumo_message_content_discovery_request_expires(const vumo_message_content_discovery_request* request) {
  // The expiry sits in the request's header, not beside the address and key package, and is
  // returned exactly as stored.
  return request->request.header.expires;
}

// ---- discovery response -------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_discovery_response_builder* vumo_message_content_discovery_response_builder_init(
    void) {
  return new vumo_message_content_discovery_response_builder{};
}

VUMO_EXPORT void vumo_message_content_discovery_response_builder_response_to(
    vumo_message_content_discovery_response_builder* builder, const uint8_t* message_id) {
  // The id, status and error message all go into the builder's `response` part. The account
  // pairing response has the same part and uses the same helpers, so a change to one of them
  // affects both kinds.
  content::set_response_to(builder->builder.response, message_id);
}

VUMO_EXPORT void vumo_message_content_discovery_response_builder_status(
    vumo_message_content_discovery_response_builder* builder, vumo_message_response_status status) {
  content::set_status(builder->builder.response, status);
}

VUMO_EXPORT void vumo_message_content_discovery_response_builder_error_message(
    vumo_message_content_discovery_response_builder* builder, const char* error_message) {
  // No status is returned, so the caller learns nothing here about whether the text was taken.
  content::set_error_message(builder->builder.response, error_message);
}

VUMO_EXPORT vumo_status vumo_message_content_discovery_response_builder_finish(
    const vumo_message_content_discovery_response_builder* builder, vumo_message_content** out) {
  return content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_discovery_response_builder_destroy(
    vumo_message_content_discovery_response_builder* builder) {
  delete builder;
}

VUMO_EXPORT const uint8_t* vumo_message_content_discovery_response_response_to(
    const vumo_message_content_discovery_response* response) {
  return content::message_id_or_null(response->response.header.response_to);
}

VUMO_EXPORT vumo_message_response_status vumo_message_content_discovery_response_status(
    const vumo_message_content_discovery_response* response) {
  // The status comes from the header of the decoded record, so it can be read even when the error
  // message accessor answers null.
  return content::status_of(response->response.header);
}

VUMO_EXPORT const char* vumo_message_content_discovery_response_error_message(
    const vumo_message_content_discovery_response* response) {
  return error_message_of(response->error_message);
}

// ---- account pairing request --------------------------------------------------------------

VUMO_EXPORT vumo_message_content_account_pairing_request_builder*
vumo_message_content_account_pairing_request_builder_init(void) {
  return new vumo_message_content_account_pairing_request_builder{};
}

VUMO_EXPORT void vumo_message_content_account_pairing_request_builder_address(
    vumo_message_content_account_pairing_request_builder* builder, const vumo_signing_public_key* address) {
  // One request names one address, passed on as the key's raw bytes.
  builder->builder.address(address->bytes);
}

VUMO_EXPORT void vumo_message_content_account_pairing_request_builder_roles(
    vumo_message_content_account_pairing_request_builder* builder, vumo_identity_key_role roles) {
  // Roles add up over calls and none can be taken back. Setting 1 and then 4 stores 1 and then 5;
  // setting 4 again leaves 5. To drop a role, start a new builder.
  builder->roles |= roles;
  // The whole union is passed on, not just the new roles, so the core builder's latest value is
  // complete even if it replaces what it had.
  builder->builder.roles(builder->roles);
}

VUMO_EXPORT void vumo_message_content_account_pairing_request_builder_expires(
    vumo_message_content_account_pairing_request_builder* builder, int64_t expires) {
  builder->builder.expires(expires);
}

VUMO_EXPORT vumo_status vumo_message_content_account_pairing_request_builder_finish(
    const vumo_message_content_account_pairing_request_builder* builder, vumo_message_content** out) {
  // Only the core builder is finished. The `roles` member beside it is not read here, which is why
  // the setter has to pass the union on at each call.
  return content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_account_pairing_request_builder_destroy(
    vumo_message_content_account_pairing_request_builder* builder) {
  delete builder;
}

VUMO_EXPORT vumo_signing_public_key* vumo_message_content_account_pairing_request_address(
    const vumo_message_content_account_pairing_request* request) {
  return content::key_of(request->request.address);
}

VUMO_EXPORT vumo_identity_key_role vumo_message_content_account_pairing_request_roles(
    const vumo_message_content_account_pairing_request* request) {
  // All requested roles come back as one mask, so a single role is tested with a bitwise and, not
  // with equality: a mask of 5 contains 4 but does not equal it.
  return request->request.roles;
}

VUMO_EXPORT int64_t vumo_message_content_account_pairing_request_expires(
    const vumo_message_content_account_pairing_request* request) {
  return request->request.header.expires;
}

// ---- account pairing response -------------------------------------------------------------

VUMO_EXPORT vumo_message_content_account_pairing_response_builder*
vumo_message_content_account_pairing_response_builder_init(void) {
  return new vumo_message_content_account_pairing_response_builder{};
}

VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_response_to(
    vumo_message_content_account_pairing_response_builder* builder, const uint8_t* message_id) {
  // Every response builder starts with its own empty record, so the request's id has to be set on
  // each one; nothing links it to the request handle.
  content::set_response_to(builder->builder.response, message_id);
}

VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_status(
    vumo_message_content_account_pairing_response_builder* builder, vumo_message_response_status status) {
  content::set_status(builder->builder.response, status);
}

VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_error_message(
    vumo_message_content_account_pairing_response_builder* builder, const char* error_message) {
  content::set_error_message(builder->builder.response, error_message);
}

VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_document_address(
    vumo_message_content_account_pairing_response_builder* builder, const vumo_signing_public_key* address) {
  // The address matters beyond its own accessor: the reader of the operation decodes against it,
  // so a response that carries an operation needs the matching address too.
  builder->builder.document_address = address->bytes;
}

VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_operation(
    vumo_message_content_account_pairing_response_builder* builder, const vumo_identity_operation* operation) {
  // One response holds one operation, so a later call replaces the earlier one, whereas
  // presentations and assets accumulate.
  builder->builder.operation = operation->operation;
}

VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_presentation(
    vumo_message_content_account_pairing_response_builder* builder, const vumo_verifiable_presentation* presentation) {
  // Presentations keep the order of the calls, and repeats are not filtered out here.
  builder->builder.presentations.push_back(presentation->presentation);
}

VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_asset(
    vumo_message_content_account_pairing_response_builder* builder, const vumo_object* asset) {
  builder->builder.assets.push_back(asset->object);
}

VUMO_EXPORT vumo_status vumo_message_content_account_pairing_response_builder_finish(
    const vumo_message_content_account_pairing_response_builder* builder, vumo_message_content** out) {
  // Setters may be called in whatever order suits the caller, as each fills its own part of the
  // builder and none reads another's.
  return content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_destroy(
    vumo_message_content_account_pairing_response_builder* builder) {
  delete builder;
}

VUMO_EXPORT const uint8_t* vumo_message_content_account_pairing_response_response_to(
    const vumo_message_content_account_pairing_response* response) {
  return content::message_id_or_null(response->response.header.response_to);
}

VUMO_EXPORT vumo_message_response_status vumo_message_content_account_pairing_response_status(
    const vumo_message_content_account_pairing_response* response) {
  return content::status_of(response->response.header);
}

VUMO_EXPORT const char* vumo_message_content_account_pairing_response_error_message(
    const vumo_message_content_account_pairing_response* response) {
  // Shares the helper of the discovery response, so null and "" mean the same in both kinds.
  return error_message_of(response->error_message);
}

VUMO_EXPORT vumo_signing_public_key* vumo_message_content_account_pairing_response_document_address(
    const vumo_message_content_account_pairing_response* response) {
  return content::key_of(response->response.document_address);
}

// The operation is decoded anew on each call, and each success gives the caller a separate handle
// to release. Null covers two cases that the caller cannot tell apart: an address of the wrong
// size and an operation that does not decode.
VUMO_EXPORT vumo_identity_operation* vumo_message_content_account_pairing_response_operation(
    const vumo_message_content_account_pairing_response* response) {
  const auto& address = response->response.document_address;
  // The length must match exactly, so an address one byte short or one byte long gives null. An
  // empty address ends here as well, before any decoding is tried.
  if (address.size() != content::kSigningKeySize) return nullptr;
  // The record keeps the operation in encoded form, and decoding needs the document address as
  // well as those bytes.
  auto operation = vumo::core::hashgraph::Operation::decode(address, response->response.operation);
  // The decoding error is dropped, because the function returns a pointer and has no status to
  // report it with.
  if (!operation) return nullptr;
  return new vumo_identity_operation{std::move(*operation)};
}

VUMO_EXPORT vumo_collection_verifiable_presentation* vumo_message_content_account_pairing_response_presentations(
    const vumo_message_content_account_pairing_response* response) {
  // Does not depend on the operation: presentations can be read even when the operation accessor
  // answers null.
  return content::presentations_of(response->response.presentations);
}

VUMO_EXPORT vumo_collection_object* vumo_message_content_account_pairing_response_assets(
    const vumo_message_content_account_pairing_response* response) {
  return content::objects_of(response->response.assets);
}

}  // extern "C"
