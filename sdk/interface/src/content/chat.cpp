// Chat, receipt, introduction and credential contents: builders and readers.

#include "content/builders.hpp"
#include "content/kinds.hpp"
#include "content/parts.hpp"
#include "records/text_arguments.hpp"
#include "status/conversion.hpp"

namespace {

namespace message = vumo::core::message;
namespace content = vumo::interface::content;

// Pushes the ids in their stored order, so a repeated id stays repeated and an empty list gives an
// empty collection, not null. The collection comes from `new` and nothing here keeps it, so it
// belongs to the caller.
vumo_collection_message_id* ids_of(const std::vector<vumo_bytes>& ids) {
  auto* collection = new vumo_collection_message_id{};
  for (const auto& id : ids) collection->push(id);
  return collection;
}

}  // namespace

extern "C" {

// ---- chat ---------------------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_chat_builder* vumo_message_content_chat_builder_init(void) {
  return new vumo_message_content_chat_builder{};
}

VUMO_EXPORT void vumo_message_content_chat_builder_message(vumo_message_content_chat_builder* builder,
                                                           const char* text) {
  // Text that `utf8_argument` does not yield leaves the builder untouched, and since the function
  // returns nothing, the caller gets no sign of it here. Accepted text replaces what was set
  // before: setting "a" and then "b" leaves "b".
  if (auto utf8 = vumo::interface::utf8_argument(text)) builder->builder.message.emplace(*utf8);
}

VUMO_EXPORT void vumo_message_content_chat_builder_attach(vumo_message_content_chat_builder* builder,
                                                          const vumo_object* object) {
  // Attachments pile up in call order, and adding the same object twice lists it twice. The handle
  // is read without a null check, so it must point to a real object.
  builder->builder.attachments.push_back(object->object);
}

VUMO_EXPORT void vumo_message_content_chat_builder_reference(vumo_message_content_chat_builder* builder,
                                                             const uint8_t* message_id) {
  // There is room for one reference only, so a later call replaces an earlier one, unlike
  // attachments, which add up.
  builder->builder.reference = content::message_id_from(message_id);
}

// Finishing takes the builder as const and does not release it, so the caller still has to destroy
// it afterwards, whatever status comes back.
VUMO_EXPORT vumo_status vumo_message_content_chat_builder_finish(const vumo_message_content_chat_builder* builder,
                                                                 vumo_message_content** out) {
  return content::finish(builder->builder, out);
}

// A null builder is fine here, because `delete` ignores null. The setters above have no such
// leniency.
VUMO_EXPORT void vumo_message_content_chat_builder_destroy(vumo_message_content_chat_builder* builder) {
  delete builder;
}

// The pointer leads into the text cached in the chat handle, so it is good only until
// `vumo_message_content_chat_destroy`. Null means that no C text was cached because the message
// holds a NUL byte; an empty message gives "" instead.
VUMO_EXPORT const char* vumo_message_content_chat_message(const vumo_message_content_chat* chat) {
  return chat->message ? chat->message->c_str() : nullptr;
}

// This reads the decoded record and not the cached text, so the attachments can be read even when
// the message accessor answers null.
VUMO_EXPORT vumo_collection_object* vumo_message_content_chat_attachments(const vumo_message_content_chat* chat) {
  return content::objects_of(chat->chat.attachments);
}

VUMO_EXPORT const uint8_t* vumo_message_content_chat_referencing(const vumo_message_content_chat* chat) {
  return content::message_id_or_null(chat->chat.referencing);
}

// ---- receipt ------------------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_receipt_builder* vumo_message_content_receipt_builder_init(void) {
  return new vumo_message_content_receipt_builder{};
}

VUMO_EXPORT void vumo_message_content_receipt_builder_delivered(vumo_message_content_receipt_builder* builder,
                                                                const uint8_t* message_id) {
  // Delivered and read ids are kept in two separate lists, and one receipt can fill both. Nothing
  // is checked for repeats here: adding id 7 twice lists it twice.
  builder->builder.delivered.push_back(content::message_id_from(message_id));
}

VUMO_EXPORT void vumo_message_content_receipt_builder_read(vumo_message_content_receipt_builder* builder,
                                                           const uint8_t* message_id) {
  // Marking a message as read does not add it to the delivered list; a caller that wants both has
  // to make both calls.
  builder->builder.read.push_back(content::message_id_from(message_id));
}

VUMO_EXPORT vumo_status vumo_message_content_receipt_builder_finish(
    const vumo_message_content_receipt_builder* builder, vumo_message_content** out) {
  return content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_receipt_builder_destroy(vumo_message_content_receipt_builder* builder) {
  delete builder;
}

// Every call builds a fresh collection through `ids_of`, so a caller that asks twice has two to
// release.
VUMO_EXPORT vumo_collection_message_id* vumo_message_content_receipt_delivered(
    const vumo_message_content_receipt* receipt) {
  return ids_of(receipt->receipt.delivered);
}

VUMO_EXPORT vumo_collection_message_id* vumo_message_content_receipt_read(const vumo_message_content_receipt* receipt) {
  return ids_of(receipt->receipt.read);
}

// ---- introduction -------------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_introduction_builder* vumo_message_content_introduction_builder_init(void) {
  return new vumo_message_content_introduction_builder{};
}

VUMO_EXPORT void vumo_message_content_introduction_builder_document_address(
    vumo_message_content_introduction_builder* builder, const vumo_signing_public_key* address) {
  // The address is a single value and the last call wins, while presentations, assets and tokens
  // are appended to lists and keep their call order.
  builder->builder.document_address = address->bytes;
}

VUMO_EXPORT void vumo_message_content_introduction_builder_presentation(
    vumo_message_content_introduction_builder* builder, const vumo_verifiable_presentation* presentation) {
  builder->builder.presentations.push_back(presentation->presentation);
}

VUMO_EXPORT void vumo_message_content_introduction_builder_asset(vumo_message_content_introduction_builder* builder,
                                                                 const vumo_object* asset) {
  builder->builder.assets.push_back(asset->object);
}

VUMO_EXPORT void vumo_message_content_introduction_builder_token(vumo_message_content_introduction_builder* builder,
                                                                 const vumo_token* token) {
  // Only the token's inner value goes into the list, not the handle pointer. The tokens come back
  // as bytes after decoding, which is why their reader has to decode them again.
  builder->builder.tokens.push_back(token->token);
}

VUMO_EXPORT vumo_status vumo_message_content_introduction_builder_finish(
    const vumo_message_content_introduction_builder* builder, vumo_message_content** out) {
  return content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_introduction_builder_destroy(vumo_message_content_introduction_builder* builder) {
  delete builder;
}

VUMO_EXPORT vumo_signing_public_key* vumo_message_content_introduction_document_address(
    const vumo_message_content_introduction* introduction) {
  return content::key_of(introduction->introduction.document_address);
}

VUMO_EXPORT vumo_collection_verifiable_presentation* vumo_message_content_introduction_presentations(
    const vumo_message_content_introduction* introduction) {
  return content::presentations_of(introduction->introduction.presentations);
}

VUMO_EXPORT vumo_collection_object* vumo_message_content_introduction_assets(
    const vumo_message_content_introduction* introduction) {
  return content::objects_of(introduction->introduction.assets);
}

// Unlike the other introduction readers this one can fail, so it answers with a status and hands
// the collection out through `out`. `out` is written only after every token has decoded.
VUMO_EXPORT vumo_status vumo_message_content_introduction_tokens(const vumo_message_content_introduction* introduction,
                                                                 vumo_collection_token** out) {
  // The unique pointer owns the collection while it is being filled, so an early return frees it
  // together with the tokens already pushed.
  auto tokens = std::make_unique<vumo_collection_token>();
  // With no tokens the loop does not run, and the caller gets an empty collection and `STATUS_OK`.
  for (const auto& bytes : introduction->introduction.tokens) {
    auto token = vumo::core::token::Token::decode(bytes);
    // One bad token fails the whole call. With three tokens of which the second does not decode,
    // the first is dropped, the third is never tried and `*out` keeps its old value.
    if (!token) return vumo::interface::error_to_status(token.error());
    // The decoded token is local to this pass of the loop, so it can be moved into the collection
    // instead of copied.
    tokens->push(std::move(*token));
  }
  *out = tokens.release();
  // By now `release` has given up ownership, so the collection outlives this function and is the
  // caller's to free.
  return STATUS_OK;
}

// ---- credential ---------------------------------------------------------------------------

VUMO_EXPORT vumo_message_content_credential_builder* vumo_message_content_credential_builder_init(void) {
  return new vumo_message_content_credential_builder{};
}

VUMO_EXPORT void vumo_message_content_credential_builder_verifiable_presentation(
    vumo_message_content_credential_builder* builder, const vumo_verifiable_presentation* presentation) {
  // Presentations and credentials go to separate lists, so their order relative to each other is
  // not kept, only the order within each list.
  builder->builder.presentations.push_back(presentation->presentation);
}

VUMO_EXPORT void vumo_message_content_credential_builder_verifiable_credential(
    vumo_message_content_credential_builder* builder, const vumo_verifiable_credential* credential) {
  builder->builder.credentials.push_back(credential->credential);
}

VUMO_EXPORT void vumo_message_content_credential_builder_asset(vumo_message_content_credential_builder* builder,
                                                               const vumo_object* asset) {
  builder->builder.assets.push_back(asset->object);
}

// As with the other builders, a finished credential builder stays allocated until its own destroy
// call.
VUMO_EXPORT vumo_status vumo_message_content_credential_builder_finish(
    const vumo_message_content_credential_builder* builder, vumo_message_content** out) {
  return content::finish(builder->builder, out);
}

VUMO_EXPORT void vumo_message_content_credential_builder_destroy(vumo_message_content_credential_builder* builder) {
  delete builder;
}

VUMO_EXPORT vumo_collection_verifiable_presentation* vumo_message_content_credential_verifiable_presentations(
    const vumo_message_content_credential* credential) {
  return content::presentations_of(credential->credential.presentations);
}

VUMO_EXPORT vumo_collection_verifiable_credential* vumo_message_content_credential_verifiable_credentials(
    const vumo_message_content_credential* credential) {
  return content::credentials_of(credential->credential.credentials);
}

VUMO_EXPORT vumo_collection_object* vumo_message_content_credential_assets(
    const vumo_message_content_credential* credential) {
  return content::objects_of(credential->credential.assets);
}

}  // extern "C"
