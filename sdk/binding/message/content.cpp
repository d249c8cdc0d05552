/*
 * Reads a native message content, and the summary made from it, into C++ values. Control runs from
 * Content::Summary to ContentSummary::Descriptions, and from there to the one accessor of
 * ContentSummaryDescription that fits its DescriptionType. The optional accessors of a description
 * turn a null native result into nullopt before any helper touches it. Summary is the one call
 * here that reports a status. Nothing is cached, so repeating a call asks the interface again.
 */
#include "message/content.hpp"

namespace vumo::binding::message {

using binding::internal::copyFixed;
using binding::internal::takeCollection;
using binding::internal::takeString;
using binding::internal::takeTexts;

ContentSummaryDescriptionType ContentSummaryDescription::DescriptionType() const {
  // A number outside 1 to 7 becomes the unknown kind in this mapping, so callers can switch on the
  // named values alone.
  return descriptionTypeFromInterface(vumo_message_content_summary_description_type_of(native()));
}

std::optional<std::string> ContentSummaryDescription::ChatMessage() const {
  vumo_string_buffer* text = vumo_message_content_summary_description_as_chat_message(native());
  // Null stands for a description of another kind. A buffer without text is still a buffer and
  // gives a present, empty string.
  if (text == nullptr) return std::nullopt;
  return takeString(text);
}

std::optional<object::Object> ContentSummaryDescription::ChatAttachment() const {
  vumo_object* attachment = vumo_message_content_summary_description_as_chat_attachment(native());
  if (attachment == nullptr) return std::nullopt;
  return object::newObject(attachment);
}

std::optional<std::vector<std::string>> ContentSummaryDescription::Credential() const {
  vumo_collection_credential_type* types = vumo_message_content_summary_description_as_credential(native());
  // No list and an empty list differ: null gives nullopt, while a collection of length 0 gives a
  // present vector without elements.
  if (types == nullptr) return std::nullopt;
  return takeTexts(types, vumo_collection_credential_type_len, vumo_collection_credential_type_at,
                   vumo_collection_credential_type_destroy);
}

std::optional<std::vector<std::string>> ContentSummaryDescription::Presentation() const {
  vumo_collection_presentation_type* types = vumo_message_content_summary_description_as_presentation(native());
  if (types == nullptr) return std::nullopt;
  return takeTexts(types, vumo_collection_presentation_type_len, vumo_collection_presentation_type_at,
                   vumo_collection_presentation_type_destroy);
}

std::optional<object::Object> ContentSummaryDescription::Asset() const {
  vumo_object* asset = vumo_message_content_summary_description_as_asset(native());
  if (asset == nullptr) return std::nullopt;
  return object::newObject(asset);
}

std::optional<SigningPayloadType> ContentSummaryDescription::Signature() const {
  // The native value is compared with the one known payload kind instead of being cast, so
  // SigningPayloadUnknown is never returned and any other value gives nothing.
  if (vumo_message_content_summary_description_as_signature(native()) != SIGNING_PAYLOAD_IDENTITY_DOCUMENT_OPERATION) {
    return std::nullopt;
  }
  return SigningPayloadType::SigningPayloadIdentityDocumentOperation;
}

std::optional<Bytes> ContentSummary::ID() const {
  // This is the length that ResponseTo of the response builders accepts, so an id read here can be
  // passed on to them as it is.
  return copyFixed(vumo_message_content_summary_id(native()), kMessageIdLength);
}

message::ContentType ContentSummary::ContentType() const {
  return contentTypeFromInterface(vumo_message_content_summary_type_of(native()));
}

std::vector<ContentSummaryDescription> ContentSummary::Descriptions() const {
  // The destroy function passed here belongs to the collection; each returned description has its
  // own, named in its Wrapper base.
  return takeCollection<ContentSummaryDescription>(vumo_message_content_summary_descriptions(native()),
                                                   vumo_collection_message_content_summary_description_len,
                                                   vumo_collection_message_content_summary_description_at,
                                                   vumo_collection_message_content_summary_description_destroy);
}

std::optional<Bytes> Content::ID() const { return copyFixed(vumo_message_content_id(native()), kMessageIdLength); }

message::ContentType Content::ContentType() const {
  return contentTypeFromInterface(vumo_message_content_type_of(native()));
}

Result<ContentSummary> Content::Summary() const {
  // The native call fills this pointer and reports by status. It is wrapped only after STATUS_OK,
  // so a failure never yields a ContentSummary around a null handle.
  vumo_message_content_summary* summary = nullptr;
  if (const vumo_status code = vumo_message_content_summary_of(native(), &summary); code != STATUS_OK) {
    return failure(code);
  }
  return newContentSummary(summary);
}

}  // namespace vumo::binding::message
