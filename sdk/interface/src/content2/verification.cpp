// Credential verification request and response contents, their evidence and parameters.

#include "content/parts.hpp"
#include "content2/records.hpp"
#include "time/ntp.hpp"
#include "values/collections.hpp"
#include "values/objects.hpp"

namespace content2 = vumo::interface::content2;
namespace message = vumo::core::message;
using vumo::core::time::ntp::network_now_unix_seconds;
using vumo::interface::error_to_status;

extern "C" {

// ---- request builder ------------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_credential_verification_request_builder*
vumo_message_content_credential_verification_request_builder_init(void) {
  // The core builder receives the network time of this call in Unix seconds. Later setters and
  // finish do not read the clock again in this code.
  return new vumo_message_content_credential_verification_request_builder{
      message::CredentialVerificationRequestBuilder(network_now_unix_seconds())};
}

VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_credential_type(
    vumo_message_content_credential_verification_request_builder* builder, const vumo_collection_credential_type* types) {
  // The types are converted to a list from a const collection, which must not be NULL and remains
  // the caller's.
  builder->builder.credential_types(vumo::interface::collections::credential_types_to_list(*types));
}

VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_proof(
    vumo_message_content_credential_verification_request_builder* builder,
    const vumo_verifiable_presentation* presentation) {
  builder->builder.proof(presentation->presentation);
}

VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_evidence(
    vumo_message_content_credential_verification_request_builder* builder, const char* evidence_type,
    const vumo_object* object) {
  // The type text decides whether the item is added at all. If it is refused, the object is not
  // passed on either, so no evidence without a type reaches the builder. The call returns nothing,
  // so a refused item goes unreported. The object handle stays with the caller in both cases.
  if (auto type = content2::utf8_text(evidence_type)) builder->builder.evidence(std::move(*type), object->object);
}

VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_parameter(
    vumo_message_content_credential_verification_request_builder* builder, const char* key,
    const vumo_message_content_parameter_value* value) {
  // A key that is not UTF-8 drops the value along with it and leaves the builder as it was. The
  // value handle is only read and is still the caller's to destroy.
  if (auto text = content2::utf8_text(key)) builder->builder.parameter(std::move(*text), value->value);
}

VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_expires(
    vumo_message_content_credential_verification_request_builder* builder, int64_t expires) {
  builder->builder.expires(expires);
}

VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_require_integrity(
    vumo_message_content_credential_verification_request_builder* builder) {
  // Takes no flag, and there is no call here to withdraw the request once made. A caller who wants
  // a request without it starts from a new builder.
  builder->builder.require_integrity();
}

VUMO_EXPORT vumo_status vumo_message_content_credential_verification_request_builder_finish(
    const vumo_message_content_credential_verification_request_builder* builder, vumo_message_content** out) {
  // Finishing does not use up the builder handle. It must still be destroyed, also after an error
  // status.
  return vumo::interface::content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_destroy(
    vumo_message_content_credential_verification_request_builder* builder) {
  delete builder;
}

// ---- decoded request ------------------------------------------------------------------------

VUMO_EXPORT vumo_collection_credential_type* vumo_message_content_credential_verification_request_credential_type(
    const vumo_message_content_credential_verification_request* request) {
  // One type with a NUL byte makes the whole result NULL, so a caller never sees a shortened type
  // or a list with a silent gap.
  return content2::type_collection<vumo_collection_credential_type>(request->request.credential_type);
}

VUMO_EXPORT vumo_collection_verifiable_presentation* vumo_message_content_credential_verification_request_proof(
    const vumo_message_content_credential_verification_request* request) {
  auto presentations = message::read_proof(request->request.proof);
  // NULL means the proof could not be read, while a proof that reads as an empty list gives an
  // empty collection. The test comes before the allocation, so the failing path has nothing to
  // release.
  if (!presentations) return nullptr;
  auto* collection = new vumo_collection_verifiable_presentation{};
  for (auto& presentation : *presentations) collection->push(std::move(presentation));
  return collection;
}

VUMO_EXPORT vumo_collection_credential_verification_evidence* vumo_message_content_credential_verification_request_evidence(
    const vumo_message_content_credential_verification_request* request) {
  // Evidence is read from the request on each call and not stored in the handle. The collection is
  // thus independent of the request and has to be destroyed by the caller.
  auto evidence = message::read_evidence(request->request);
  if (!evidence) return nullptr;
  auto* collection = new vumo_collection_credential_verification_evidence{};
  // Items are moved in without looking at their type text. The check for NUL bytes happens later,
  // when an item is fetched by index, so one bad item does not hide the others.
  for (auto& item : *evidence) collection->push(std::move(item));
  return collection;
}

VUMO_EXPORT vumo_collection_credential_verification_parameter*
vumo_message_content_credential_verification_request_parameters(
    const vumo_message_content_credential_verification_request* request) {
  auto parameters = message::read_parameters(request->request);
  // If the parameters cannot be read, the result is NULL and no partial collection is returned. As
  // with evidence, the keys are checked only when an item is fetched.
  if (!parameters) return nullptr;
  auto* collection = new vumo_collection_credential_verification_parameter{};
  for (auto& item : *parameters) collection->push(std::move(item));
  return collection;
}

VUMO_EXPORT int64_t vumo_message_content_credential_verification_request_expires(
    const vumo_message_content_credential_verification_request* request) {
  return request->request.header.expires;
}

VUMO_EXPORT void vumo_message_content_credential_verification_request_destroy(
    vumo_message_content_credential_verification_request* request) {
  delete request;
}

// ---- evidence and parameters ----------------------------------------------------------------

VUMO_EXPORT const char* vumo_credential_verification_evidence_evidence_type(
    const vumo_credential_verification_evidence* evidence) {
  // The pointer is borrowed from the handle and ends with its destroy call. It shows the whole
  // type because the fetch by index refuses types with a NUL byte.
  return evidence->evidence.evidence_type.c_str();
}

VUMO_EXPORT vumo_object* vumo_credential_verification_evidence_object(const vumo_credential_verification_evidence* evidence) {
  return vumo::interface::object::into_handle(evidence->evidence.object);
}

VUMO_EXPORT void vumo_credential_verification_evidence_destroy(vumo_credential_verification_evidence* evidence) {
  // The type text is reached through the pointer before the delete, so NULL must return early.
  if (evidence == nullptr) return;
  // The text is cleared while the record still owns it. After the delete its storage could no
  // longer be reached.
  vumo::interface::clear_text(evidence->evidence.evidence_type);
  delete evidence;
}

VUMO_EXPORT const char* vumo_credential_verification_parameter_parameter_key(
    const vumo_credential_verification_parameter* parameter) {
  // Borrowed like the evidence type: the caller must not free it, and must copy it if it is needed
  // after the parameter is destroyed.
  return parameter->parameter.key.c_str();
}

VUMO_EXPORT vumo_message_content_parameter_value* vumo_credential_verification_parameter_value(
    const vumo_credential_verification_parameter* parameter) {
  // The value is copied into a new handle, so it can outlive the parameter and needs its own
  // release.
  return new vumo_message_content_parameter_value{parameter->parameter.value};
}

VUMO_EXPORT void vumo_credential_verification_parameter_destroy(vumo_credential_verification_parameter* parameter) {
  if (parameter == nullptr) return;
  // The key is cleared first and the record freed second. The value is not touched by this step
  // and simply goes with the record.
  vumo::interface::clear_text(parameter->parameter.key);
  delete parameter;
}

VUMO_EXPORT vumo_collection_credential_verification_evidence* vumo_collection_credential_verification_evidence_init(void) {
  // Starts empty. The request builder does not take this collection: it receives evidence one item
  // at a time through its own evidence call.
  return new vumo_collection_credential_verification_evidence{};
}

VUMO_EXPORT size_t vumo_collection_credential_verification_evidence_len(
    const vumo_collection_credential_verification_evidence* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_credential_verification_evidence* vumo_collection_credential_verification_evidence_at(
    const vumo_collection_credential_verification_evidence* collection, size_t index) {
  const auto* item = collection->at(index);
  // Upholds the rule that an evidence handle's type has no NUL byte. A type of seven bytes with a
  // NUL as its fourth would read as three characters through c_str(), so such an item is refused.
  // It still counts in the length, so NULL at an index below the length points to a refused item
  // and not to the end, and a loop should run by length.
  if (item == nullptr || item->evidence_type.find('\0') != std::string::npos) return nullptr;
  // The item is copied, so the handle stays valid after the collection is destroyed, and clearing
  // its text later leaves the collection's own item intact.
  return new vumo_credential_verification_evidence{*item};
}

VUMO_EXPORT void vumo_collection_credential_verification_evidence_destroy(
    vumo_collection_credential_verification_evidence* collection) {
  delete collection;
}

VUMO_EXPORT vumo_collection_credential_verification_parameter* vumo_collection_credential_verification_parameter_init(void) {
  return new vumo_collection_credential_verification_parameter{};
}

VUMO_EXPORT size_t vumo_collection_credential_verification_parameter_len(
    const vumo_collection_credential_verification_parameter* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_credential_verification_parameter* vumo_collection_credential_verification_parameter_at(
    const vumo_collection_credential_verification_parameter* collection, size_t index) {
  const auto* item = collection->at(index);
  // The same rule for keys: a key with a NUL byte gives NULL, though the item is still counted in
  // the length. The null test must come first, because the key is read through the pointer.
  if (item == nullptr || item->key.find('\0') != std::string::npos) return nullptr;
  return new vumo_credential_verification_parameter{*item};
}

VUMO_EXPORT void vumo_collection_credential_verification_parameter_destroy(
    vumo_collection_credential_verification_parameter* collection) {
  delete collection;
}

// ---- response builder -----------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_credential_verification_response_builder*
vumo_message_content_credential_verification_response_builder_init(void) {
  // Unlike the request builder, this one is given no time at creation. The status and the id of
  // the answered request are set through its header.
  return new vumo_message_content_credential_verification_response_builder{};
}

VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_response_to(
    vumo_message_content_credential_verification_response_builder* builder, const uint8_t* request_id) {
  // Reads exactly kContentIdSize bytes from the caller's pointer. A shorter buffer would be read
  // past its end.
  builder->builder.header().response_to({request_id, message::kContentIdSize});
}

VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_status(
    vumo_message_content_credential_verification_response_builder* builder, vumo_message_response_status status) {
  builder->builder.header().status(static_cast<std::uint8_t>(status));
}

VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_error_message(
    vumo_message_content_credential_verification_response_builder* builder, const char* error_message) {
  // Refused text leaves the header unchanged, including a message from an earlier call. The rest
  // of the response can still be built.
  if (auto text = content2::utf8_text(error_message)) builder->builder.header().error_message(std::move(*text));
}

VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_verifiable_credential(
    vumo_message_content_credential_verification_response_builder* builder, const vumo_verifiable_credential* credential) {
  // The credential handle is const here, so the caller keeps it and destroys it as usual.
  builder->builder.credential(credential->credential);
}

VUMO_EXPORT vumo_status vumo_message_content_credential_verification_response_builder_finish(
    const vumo_message_content_credential_verification_response_builder* builder, vumo_message_content** out) {
  return vumo::interface::content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_destroy(
    vumo_message_content_credential_verification_response_builder* builder) {
  delete builder;
}

// ---- decoded response -----------------------------------------------------------------------

VUMO_EXPORT const uint8_t* vumo_message_content_credential_verification_response_response_to(
    const vumo_message_content_credential_verification_response* response) {
  return vumo::interface::content::message_id_or_null(response->response.header.response_to);
}

VUMO_EXPORT vumo_message_response_status vumo_message_content_credential_verification_response_status(
    const vumo_message_content_credential_verification_response* response) {
  return vumo::interface::content::status_of(response->response.header);
}

VUMO_EXPORT const char* vumo_message_content_credential_verification_response_error_message(
    const vumo_message_content_credential_verification_response* response) {
  // Points into the record's own string, so it is valid until the response is destroyed. NULL
  // stands for a missing message.
  return response->error_message ? response->error_message->c_str() : nullptr;
}

VUMO_EXPORT vumo_collection_verifiable_credential*
vumo_message_content_credential_verification_response_verifiable_credentials(
    const vumo_message_content_credential_verification_response* response) {
  auto credentials = message::credential::decode_credentials(response->response.credentials);
  // The credentials are decoded together, and a failure gives NULL for the set. A successful
  // decode with none inside gives an empty collection, so callers should test for NULL before
  // asking for the length.
  if (!credentials) return nullptr;
  auto* collection = new vumo_collection_verifiable_credential{};
  for (auto& credential : *credentials) collection->push(std::move(credential));
  return collection;
}

VUMO_EXPORT void vumo_message_content_credential_verification_response_destroy(
    vumo_message_content_credential_verification_response* response) {
  // Makes destroying NULL harmless even though the error message is looked at before the delete.
  if (response == nullptr) return;
  // The message is optional, so it is cleared only when present, and before the record that owns
  // it is freed.
  if (response->error_message) vumo::interface::clear_text(*response->error_message);
  delete response;
}

}  // extern "C"
