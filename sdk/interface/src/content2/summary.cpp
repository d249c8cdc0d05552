// Content summaries and their descriptions.

#include "content2/records.hpp"
#include "values/objects.hpp"

namespace content2 = vumo::interface::content2;
namespace message = vumo::core::message;

namespace {

// Gives a pointer to the held alternative when it is a Description, and null when the variant
// holds another kind, without throwing. The pointer leads into the handle itself, so it must not
// outlive it. The accessors below build on this null to answer a question about the wrong kind.
template <class Description>
const Description* as(const vumo_message_content_summary_description* description) {
  return std::get_if<Description>(&description->description);
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_status vumo_message_content_summary_of(const vumo_message_content* content,
                                                        vumo_message_content_summary** out) {
  auto summary = message::ContentSummary::of(content->content);
  // On failure the status is returned before out is written, so the caller's pointer keeps its
  // earlier value and there is no summary to destroy.
  if (!summary) return vumo::interface::error_to_status(summary.error());
  *out = new vumo_message_content_summary{std::move(*summary)};
  return STATUS_OK;
}

VUMO_EXPORT const uint8_t* vumo_message_content_summary_id(const vumo_message_content_summary* summary) {
  // The returned pointer carries no length, so the expected size of the id is given to the helper
  // here. Readers of the id count on kContentIdSize bytes.
  return vumo::interface::fixed_length(summary->summary.id, message::kContentIdSize);
}

VUMO_EXPORT vumo_message_content_type vumo_message_content_summary_type_of(const vumo_message_content_summary* summary) {
  // The core kind is first mapped to the interface's numbering and only then cast. Casting the
  // kind directly would skip that mapping.
  return static_cast<vumo_message_content_type>(message::interface_content_type_of(summary->summary.kind));
}

VUMO_EXPORT vumo_collection_message_content_summary_description* vumo_message_content_summary_descriptions(
    const vumo_message_content_summary* summary) {
  auto* collection = new vumo_collection_message_content_summary_description{};
  // The descriptions are copied from a const summary, so the collection stays usable after the
  // summary is destroyed.
  for (const auto& description : summary->summary.descriptions) collection->push(description);
  return collection;
}

VUMO_EXPORT void vumo_message_content_summary_destroy(vumo_message_content_summary* summary) { delete summary; }

VUMO_EXPORT vumo_message_content_summary_description_type vumo_message_content_summary_description_type_of(
    const vumo_message_content_summary_description* description) {
  // Callers use this value to pick the matching accessor below, which gives NULL for most
  // mismatches.
  return static_cast<vumo_message_content_summary_description_type>(
      message::description_type_of(description->description));
}

VUMO_EXPORT vumo_string_buffer* vumo_message_content_summary_description_as_chat_message(
    const vumo_message_content_summary_description* description) {
  const auto* chat = as<message::ChatMessageDescription>(description);
  // A chat message yields its text. For an attachment or an asset, for example, the lookup gives
  // null and so does this function.
  return chat != nullptr ? vumo::interface::string_buffer_from_text(chat->message) : nullptr;
}

VUMO_EXPORT vumo_bytes_buffer* vumo_message_content_summary_description_as_chat_reference(
    const vumo_message_content_summary_description* description) {
  const auto* reference = as<message::ChatReferenceDescription>(description);
  // The referenced bytes go into a newly allocated buffer that belongs to the caller.
  return reference != nullptr ? new vumo_bytes_buffer{reference->referencing} : nullptr;
}

VUMO_EXPORT vumo_object* vumo_message_content_summary_description_as_chat_attachment(
    const vumo_message_content_summary_description* description) {
  const auto* attachment = as<message::ChatAttachmentDescription>(description);
  return attachment != nullptr ? vumo::interface::object::into_handle(attachment->object) : nullptr;
}

VUMO_EXPORT vumo_collection_credential_type* vumo_message_content_summary_description_as_credential(
    const vumo_message_content_summary_description* description) {
  const auto* credential = as<message::CredentialDescription>(description);
  // NULL has two causes here: the description is of another kind, or one of its types holds a NUL
  // byte. The description type tells them apart.
  if (credential == nullptr) return nullptr;
  return content2::type_collection<vumo_collection_credential_type>(credential->credential_type);
}

VUMO_EXPORT vumo_collection_presentation_type* vumo_message_content_summary_description_as_presentation(
    const vumo_message_content_summary_description* description) {
  const auto* presentation = as<message::PresentationDescription>(description);
  if (presentation == nullptr) return nullptr;
  return content2::type_collection<vumo_collection_presentation_type>(presentation->presentation_type);
}

VUMO_EXPORT vumo_object* vumo_message_content_summary_description_as_asset(
    const vumo_message_content_summary_description* description) {
  const auto* asset = as<message::AssetDescription>(description);
  return asset != nullptr ? vumo::interface::object::into_handle(asset->object) : nullptr;
}

VUMO_EXPORT vumo_message_content_signing_payload_type vumo_message_content_summary_description_as_signature(
    const vumo_message_content_summary_description*) {
  // The argument is not read, so the same payload type comes back whatever the description holds.
  // Unlike the other accessors, this one cannot signal a mismatch, so check the description type
  // first.
  return SIGNING_PAYLOAD_IDENTITY_DOCUMENT_OPERATION;
}

VUMO_EXPORT void vumo_message_content_summary_description_destroy(vumo_message_content_summary_description* description) {
  delete description;
}

VUMO_EXPORT size_t vumo_collection_message_content_summary_description_len(
    const vumo_collection_message_content_summary_description* collection) {
  return collection->size();
}

VUMO_EXPORT vumo_message_content_summary_description* vumo_collection_message_content_summary_description_at(
    const vumo_collection_message_content_summary_description* collection, size_t index) {
  const auto* description = collection->at(index);
  // Each call makes a new handle with its own copy of the element. Fetching index 0 twice gives
  // two handles, and both must be destroyed.
  return description != nullptr ? new vumo_message_content_summary_description{*description} : nullptr;
}

VUMO_EXPORT void vumo_collection_message_content_summary_description_destroy(
    vumo_collection_message_content_summary_description* collection) {
  delete collection;
}

}  // extern "C"
