#include "content/parts.hpp"

#include "crypto/primitives.hpp"
#include "records/text_arguments.hpp"
#include "status/conversion.hpp"
#include "time/ntp.hpp"

namespace vumo::interface::content {

namespace message = core::message;

message::Header new_header() {
  return message::Header{core::crypto::random_bytes(kMessageIdSize), core::time::ntp::network_now_unix_seconds()};
}

message::RequestHeader new_request_header(std::int64_t expires) {
  auto header = new_header();
  return message::RequestHeader{std::move(header.id), header.issued, expires};
}

vumo_status check_response(const ResponseParts& parts) {
  if (!parts.response_to) return STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING;
  if (parts.status < RESPONSE_STATUS_OK || parts.status > RESPONSE_STATUS_CONFLICT)
    return STATUS_MESSAGE_RESPONSE_STATUS_MISSING;
  return STATUS_OK;
}

message::ResponseHeader new_response_header(const ResponseParts& parts) {
  auto header = new_header();
  message::ResponseHeader response;
  response.id = std::move(header.id);
  response.issued = header.issued;
  response.response_to = *parts.response_to;
  response.status = message::response_status_number(static_cast<message::ResponseStatus>(parts.status));
  response.error_message = parts.error_message.value_or(std::string());
  return response;
}

void set_response_to(ResponseParts& parts, const std::uint8_t* id) { parts.response_to = message_id_from(id); }

void set_status(ResponseParts& parts, vumo_message_response_status status) {
  // Kept as given: finish refuses what names no status, so nothing is lost silently here.
  const auto value = static_cast<long long>(status);
  parts.status = value >= 0 && value < kStatusUnset ? static_cast<std::uint8_t>(value) : kStatusUnset;
}

void set_error_message(ResponseParts& parts, const char* text) {
  if (auto utf8 = utf8_argument(text)) parts.error_message.emplace(*utf8);
}

vumo_message_response_status status_of(const message::ResponseHeader& header) {
  return static_cast<vumo_message_response_status>(message::response_status(header));
}

vumo_status to_references(const std::vector<core::crypto::aead::Object>& objects,
                          std::vector<message::Object>& out) {
  out.reserve(out.size() + objects.size());
  for (const auto& object : objects) {
    if (!object.id) return STATUS_OBJECT_ID_MISSING;
    if (!object.key) return STATUS_OBJECT_KEY_MISSING;
    out.push_back(message::Object{*object.id, *object.key, object.mime_type});
  }
  return STATUS_OK;
}

namespace {

template <class Value>
vumo_status texts_of(const std::vector<Value>& values, message::JsonTexts& out) {
  out.reserve(out.size() + values.size());
  for (const auto& value : values) {
    auto text = value.to_json();
    if (!text) return error_to_status(text.error());
    out.push_back(std::move(*text));
  }
  return STATUS_OK;
}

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

vumo_status to_json(const std::vector<core::credential::VerifiablePresentation>& presentations,
                    message::JsonTexts& out) {
  return texts_of(presentations, out);
}

vumo_status to_json(const std::vector<core::credential::VerifiableCredential>& credentials,
                    message::JsonTexts& out) {
  return texts_of(credentials, out);
}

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
