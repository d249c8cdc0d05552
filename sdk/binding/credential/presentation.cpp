/*
 * Wraps the presentation side of the vumo C interface: a builder that collects types, a holder and
 * signed credentials, the readers of a signed presentation, and the records of shared credentials.
 * Setters pass borrowed handles to the native builder, and Finish takes ownership of the handle it
 * gets back. Lists read from the interface are converted into vectors of independent C++ values.
 * The conversions at the end do this for type lists, presentations and exchange records, and build
 * native lists for the other direction.
 */
#include "credential/presentation.hpp"

#include "credential/collection.hpp"

namespace vumo::binding::credential {

PresentationBuilder NewPresentation() { return newPresentationBuilder(vumo_presentation_builder_init()); }

PresentationBuilder& PresentationBuilder::PresentationType(std::span<const std::string> types) & {
  // The native list must outlive the call below, which gets only a raw pointer; the local owner
  // then releases it.
  const auto collection = toPresentationTypeCollection(types);
  vumo_presentation_builder_presentation_type(native(), collection.get());
  return *this;
}

PresentationBuilder& PresentationBuilder::Holder(const Address& holder) & {
  vumo_presentation_builder_holder(native(), addressPtr(holder));
  return *this;
}

PresentationBuilder& PresentationBuilder::CredentialAdd(const VerifiableCredential& credential) & {
  vumo_presentation_builder_credential_add(native(), verifiableCredentialPtr(credential));
  return *this;
}

Result<Presentation> PresentationBuilder::Finish() const {
  vumo_presentation* presentation = nullptr;
  // Only STATUS_OK leads to the handle being adopted; for any other status the pointer is left
  // alone and the code is returned as the failure.
  if (const vumo_status code = vumo_presentation_builder_finish(native(), &presentation); code != STATUS_OK) {
    return failure(code);
  }
  return newPresentation(presentation);
}

std::vector<std::string> VerifiablePresentation::PresentationType() const {
  const internal::CollectionOwner<vumo_collection_presentation_type> types(
      vumo_verifiable_presentation_type_of(native()), &vumo_collection_presentation_type_destroy);
  // The texts are copied while the list is still alive; the owner releases it only after the
  // return value has been built.
  return fromPresentationTypeCollection(types.get());
}

std::optional<Address> VerifiablePresentation::Holder() const {
  vumo_credential_address* holder = vumo_verifiable_presentation_holder(native());
  // A null handle means there is no holder to read, so it must not be wrapped as an Address.
  if (holder == nullptr) return std::nullopt;
  return newAddress(holder);
}

std::vector<VerifiableCredential> VerifiablePresentation::Credentials() const {
  // Two levels of ownership meet here: this local owns the list, while each returned credential
  // owns its own element handle. The credentials therefore stay usable after the list is released
  // on return.
  const internal::CollectionOwner<vumo_collection_verifiable_credential> credentials(
      vumo_verifiable_presentation_credentials(native()), &vumo_collection_verifiable_credential_destroy);
  return fromVerifiableCredentialCollection(credentials.get());
}

Outcome VerifiablePresentation::Validate() const { return check(vumo_verifiable_presentation_validate(native())); }

Result<Bytes> VerifiablePresentation::Encode() const {
  vumo_bytes_buffer* encoded = nullptr;
  if (const vumo_status code = vumo_verifiable_presentation_encode(native(), &encoded); code != STATUS_OK) {
    return failure(code);
  }
  return internal::takeBytes(encoded);
}

signing::PublicKey Exchange::WithAddress() const {
  return signing::newSigningPublicKey(vumo_credential_exchange_with_address(native()));
}

Bytes Exchange::CredentialHash() const {
  return internal::takeBytes(vumo_credential_exchange_credential_hash(native()));
}

Time Exchange::SharedAt() const { return internal::fromUnix(vumo_credential_exchange_shared_at(native())); }

internal::CollectionOwner<vumo_collection_presentation_type> toPresentationTypeCollection(
    std::span<const std::string> types) {
  return internal::makeTexts(types, &vumo_collection_presentation_type_init,
                             &vumo_collection_presentation_type_append, &vumo_collection_presentation_type_destroy);
}

std::vector<std::string> fromPresentationTypeCollection(const vumo_collection_presentation_type* collection) {
  return elements::texts(collection, &vumo_collection_presentation_type_len, &vumo_collection_presentation_type_at);
}

internal::CollectionOwner<vumo_collection_verifiable_presentation> toVerifiablePresentationCollection(
    std::span<const VerifiablePresentation> presentations) {
  // The span's wrappers keep their own handles, so the caller may drop them without affecting the
  // native list, which has its own copies. Init, append and destroy must all be those of this list
  // type.
  return internal::makeCollection(presentations, &vumo_collection_verifiable_presentation_init,
                                  &vumo_collection_verifiable_presentation_append,
                                  &vumo_collection_verifiable_presentation_destroy);
}

std::vector<VerifiablePresentation> fromVerifiablePresentationCollection(
    const vumo_collection_verifiable_presentation* collection) {
  // Wraps each element in order and leaves out null ones, so a result index matches the native
  // index only while no element before it was null.
  return elements::wrap<VerifiablePresentation>(collection, &vumo_collection_verifiable_presentation_len,
                                                &vumo_collection_verifiable_presentation_at);
}

std::vector<Exchange> fromCredentialExchangeCollection(const vumo_collection_credential_exchange* collection) {
  // The element type is named explicitly because it appears only in the result and cannot be
  // deduced from the arguments.
  return elements::wrap<Exchange>(collection, &vumo_collection_credential_exchange_len,
                                  &vumo_collection_credential_exchange_at);
}

}  // namespace vumo::binding::credential
