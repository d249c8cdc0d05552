/*
 * Builds an introduction content and reads a received one. The setters pass the native handles
 * behind their arguments to the builder, and Finish is where a missing or unusable part turns into
 * a status. On the reading side DecodeIntroduction comes first, and the getters then differ in how
 * they report trouble: the address and the presentations use an empty optional, the tokens use a
 * status, and the assets come as a plain list.
 */
#include "message/introduction.hpp"

#include "internal/convert.hpp"
#include "message/builder.hpp"
#include "message/presentation_list.hpp"

namespace vumo::binding::message {

IntroductionBuilder& IntroductionBuilder::DocumentAddress(const signing::PublicKey& address) & {
  vumo_message_content_introduction_builder_document_address(native(), signing::signingPublicKeyPtr(address));
  return *this;
}

IntroductionBuilder& IntroductionBuilder::Presentation(const credential::VerifiablePresentation& presentation) & {
  vumo_message_content_introduction_builder_presentation(native(), credential::verifiablePresentationPtr(presentation));
  return *this;
}

IntroductionBuilder& IntroductionBuilder::Asset(const object::Object& asset) & {
  vumo_message_content_introduction_builder_asset(native(), object::objectPtr(asset));
  return *this;
}

IntroductionBuilder& IntroductionBuilder::Token(const token::Token& token) & {
  vumo_message_content_introduction_builder_token(native(), token::tokenPtr(token));
  return *this;
}

Result<Content> IntroductionBuilder::Finish() const {
  // The shared helper passes a native failure status on unchanged, so the caller sees which part
  // stopped the build.
  return internal::finish(native(), vumo_message_content_introduction_builder_finish);
}

IntroductionBuilder NewIntroduction() {
  // Ownership of the new native builder goes to the returned object, which the rvalue setters then
  // move along a chain.
  return IntroductionBuilder(binding::internal::adopt, vumo_message_content_introduction_builder_init());
}

std::optional<signing::PublicKey> Introduction::DocumentAddress() const {
  vumo_signing_public_key* address = vumo_message_content_introduction_document_address(native());
  // Null is the sign for no usable address and must not be wrapped as a key.
  if (address == nullptr) return std::nullopt;
  return signing::newSigningPublicKey(address);
}

std::optional<std::vector<credential::VerifiablePresentation>> Introduction::Presentations() const {
  // The optional must be tested before the list is used: no value means unreadable presentations,
  // an empty vector means none were sent.
  return internal::takePresentations(vumo_message_content_introduction_presentations(native()));
}

std::vector<object::Object> Introduction::Assets() const {
  return binding::internal::takeCollection<object::Object>(vumo_message_content_introduction_assets(native()),
                                                           vumo_collection_object_len, vumo_collection_object_at,
                                                           vumo_collection_object_destroy);
}

Result<std::vector<token::Token>> Introduction::Tokens() const {
  vumo_collection_token* tokens = nullptr;
  // The tokens come all or not at all. One that does not decode fails the call, so no partial list
  // is returned, but the address, presentations and assets can still be read from the same record.
  if (const vumo_status code = vumo_message_content_introduction_tokens(native(), &tokens); code != STATUS_OK) {
    return failure(code);
  }
  return binding::internal::takeCollection<token::Token>(tokens, vumo_collection_token_len, vumo_collection_token_at,
                                                         vumo_collection_token_destroy);
}

Result<Introduction> DecodeIntroduction(const Content& content) {
  // The record offers no message id. A caller who needs it reads it from content, which decoding
  // leaves usable.
  return internal::decode<Introduction>(content, vumo_message_content_as_introduction);
}

}  // namespace vumo::binding::message
