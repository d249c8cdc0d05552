/*
 * Turns the values held by a builder into a `Content` ready to encode or send. A `finish` tests
 * its required parts, converts lists through `convert_all`, and puts the results into the
 * content's struct; the first failure is returned and the partial work dropped. The header is made
 * after the last step that can fail, so a refused builder draws no random id. Response builders
 * must call `ResponseParts::check` before `header`, because `header` fills gaps with defaults
 * instead of failing.
 */
#include "message/builders.hpp"

#include "crypto/primitives.hpp"

namespace vumo::core::message {

namespace {

// Each value converted in order; the first failure ends the conversion.
template <class Value, class Convert>
auto convert_all(const std::vector<Value>& values, Convert convert)
    -> Result<std::vector<typename std::invoke_result_t<Convert, const Value&>::value_type>> {
  // The element type comes from what `convert` returns: `object_reference` gives `Result<Object>`,
  // so `out` is a vector of `Object`.
  std::vector<typename std::invoke_result_t<Convert, const Value&>::value_type> out;
  out.reserve(values.size());
  for (const auto& value : values) {
    auto converted = convert(value);
    if (!converted) return fail(converted.error());
    out.push_back(std::move(*converted));
  }
  return out;
}

// Objects after the first bad one are not looked at: for one complete object, one without a key
// and one without an id, the answer is ObjectKeyMissing.
Result<std::vector<Object>> references(const std::vector<crypto::aead::Object>& objects) {
  return convert_all(objects, object_reference);
}

template <class Value>
Result<JsonTexts> json_texts(const std::vector<Value>& values) {
  return convert_all(values, [](const Value& value) { return value.to_json(); });
}

}  // namespace

Header new_header(std::int64_t now) { return Header{crypto::random_bytes(kContentIdSize), now}; }

// `expires` is a point in time on the same clock as `now`, not a duration: for an hour from 1000
// the caller passes 4600.
RequestHeader new_request_header(std::int64_t now, std::int64_t expires) {
  auto header = new_header(now);
  return RequestHeader{std::move(header.id), header.issued, expires};
}

// The id is tested first, so an object lacking both reports ObjectIdMissing.
Result<Object> object_reference(const crypto::aead::Object& object) {
  if (!object.id) return fail(SdkErrorKind::ObjectIdMissing);
  if (!object.key) return fail(SdkErrorKind::ObjectKeyMissing);
  return Object{*object.id, *object.key, object.mime_type};
}

Result<void> ResponseParts::check() const {
  if (!response_to) return fail(SdkErrorKind::MessageResponseResponseToMissing);
  if (!status || *status == ResponseStatus::Unknown) return fail(SdkErrorKind::MessageResponseStatusMissing);
  return {};
}

// After a passed `check` only the error message can still fall back to its default; the other
// fallbacks keep an unchecked call from reading an empty optional.
ResponseHeader ResponseParts::header(std::int64_t now) const {
  auto made = new_header(now);
  return ResponseHeader{std::move(made.id), made.issued, response_to.value_or(Bytes{}),
                        response_status_number(status.value_or(ResponseStatus::Unknown)),
                        error_message.value_or(std::string())};
}

Result<Content> ChatBuilder::finish(std::int64_t now) const {
  if (!message) return fail(SdkErrorKind::MessageContentMissing);
  auto attached = references(attachments);
  if (!attached) return fail(attached.error());
  return Content(Chat{new_header(now), *message, reference.value_or(Bytes{}), std::move(*attached)});
}

Result<Content> ReceiptBuilder::finish(std::int64_t now) const {
  return Content(Receipt{new_header(now), delivered, read});
}

Result<Content> IntroductionBuilder::finish(std::int64_t now) const {
  if (!document_address) return fail(SdkErrorKind::MessageDocumentAddressMissing);
  auto texts = json_texts(presentations);
  if (!texts) return fail(texts.error());
  auto referenced = references(assets);
  if (!referenced) return fail(referenced.error());
  std::vector<Bytes> encoded;
  encoded.reserve(tokens.size());
  // Encoding a token has no failure path here, so it can follow the checks without changing which
  // error is reported.
  for (const auto& token : tokens) encoded.push_back(token.encode());
  return Content(Introduction{new_header(now), *document_address, std::move(*texts), std::move(*referenced),
                              std::move(encoded)});
}

Result<Content> CredentialContentBuilder::finish(std::int64_t now) const {
  auto presentation_texts = json_texts(presentations);
  if (!presentation_texts) return fail(presentation_texts.error());
  auto credential_texts = json_texts(credentials);
  if (!credential_texts) return fail(credential_texts.error());
  auto referenced = references(assets);
  if (!referenced) return fail(referenced.error());
  // Credentials come first here although presentations were converted first. Both lists are texts,
  // so the compiler would not notice them swapped.
  return Content(CredentialContent{new_header(now), std::move(*credential_texts), std::move(*presentation_texts),
                                   std::move(*referenced)});
}

Result<Content> DiscoveryResponseBuilder::finish(std::int64_t now) const {
  if (auto checked = response.check(); !checked) return fail(checked.error());
  return Content(DiscoveryResponse{response.header(now)});
}

Result<Content> AccountPairingResponseBuilder::finish(std::int64_t now) const {
  if (auto checked = response.check(); !checked) return fail(checked.error());
  if (!document_address) return fail(SdkErrorKind::MessageDocumentAddressMissing);
  auto texts = json_texts(presentations);
  if (!texts) return fail(texts.error());
  auto referenced = references(assets);
  if (!referenced) return fail(referenced.error());
  // Tested last: a bad presentation or asset is reported before a missing operation.
  if (!operation) return fail(SdkErrorKind::HashgraphOperationMissing);
  return Content(AccountPairingResponse{response.header(now), *document_address, operation->encode(),
                                        std::move(*texts), std::move(*referenced)});
}

Result<Content> SigningRequestBuilder::finish(std::int64_t now) const {
  SigningRequest request;
  request.payloads.reserve(payloads.size());
  for (const auto& payload : payloads)
    request.payloads.push_back(
        SigningPayload{SigningIdentityDocumentOperation{payload.document_address, payload.operation.encode()}});
  request.header = new_request_header(now, expires);
  request.flags = flags;
  return Content(std::move(request));
}

Result<Content> SigningResponseBuilder::finish(std::int64_t now) const {
  if (auto checked = response.check(); !checked) return fail(checked.error());
  if (payloads.empty()) return fail(SdkErrorKind::MessageResponseSignatureMissing);
  auto texts = json_texts(presentations);
  if (!texts) return fail(texts.error());
  auto referenced = references(assets);
  if (!referenced) return fail(referenced.error());
  SigningResponse made;
  made.header = response.header(now);
  made.presentations = std::move(*texts);
  made.assets = std::move(*referenced);
  // Kept apart from `made.payloads`, the only one of the two that `to_wire` in the codec writes.
  made.operations = payloads;
  return Content(std::move(made));
}

}  // namespace vumo::core::message
