/*
 * Answers questions about an identity document by passing its handle to the C interface: which
 * keys it holds, what they may do at a given time and how they are described. Questions about one
 * key are split by key kind, since the interface has separate functions for signing and exchange
 * keys. Lists arrive as C collections, whose contents are moved into vectors before the collection
 * is destroyed.
 */
#include "identity/document.hpp"

#include "identity/key_kind.hpp"

namespace vumo::binding::identity {

using binding::internal::CollectionOwner;
using binding::internal::unixSeconds;
using detail::byKeyKind;

namespace {

// The keys of a collection the interface handed out, which is released right after.
std::vector<signing::PublicKey> takeSigningKeys(vumo_collection_signing_public_key* collection) {
  if (collection == nullptr) return {};
  // The return value is built before owner is destroyed, so the keys are read while the collection
  // still exists, and it is released even if that throws.
  CollectionOwner<vumo_collection_signing_public_key> owner(collection, vumo_collection_signing_public_key_destroy);
  return signing::fromSigningPublicKeyCollection(collection);
}

// Asks for the kind first and then for the matching form of the description. Null covers three
// cases: a description of kind none, a kind not listed here and an accessor that gives nothing.
std::unique_ptr<AddressDescription> describe(const vumo_identity_operation_description* description) {
  switch (vumo_identity_operation_description_type_of(description)) {
    case OPERATION_DESCRIPTION_EMBEDDED:
      if (auto* embedded = vumo_identity_operation_description_as_embedded(description)) {
        return std::make_unique<Embedded>(newEmbeddedDescription(embedded));
      }
      return nullptr;
    case OPERATION_DESCRIPTION_REFERENCE:
      if (auto* reference = vumo_identity_operation_description_as_reference(description)) {
        return std::make_unique<Reference>(newReferenceDescription(reference));
      }
      return nullptr;
    case OPERATION_DESCRIPTION_NONE:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

bool Document::HasRolesAt(const keypair::PublicKey* key, Role roles, TimePoint time) const {
  const std::int64_t seconds = unixSeconds(time);
  // Exactly one of the two lambdas fits a given key; false is handed in as the answer for when
  // neither can be called. The time is converted beforehand, so both would ask about the same
  // second.
  return byKeyKind(
      key, false,
      [&](const vumo_signing_public_key* signingKey) {
        return vumo_identity_document_signing_key_roles_at(native(), signingKey, roles, seconds);
      },
      [&](const vumo_exchange_public_key* exchangeKey) {
        return vumo_identity_document_exchange_key_roles_at(native(), exchangeKey, roles, seconds);
      });
}

bool Document::ValidAt(const keypair::PublicKey* key, TimePoint time) const {
  const std::int64_t seconds = unixSeconds(time);
  return byKeyKind(
      key, false,
      [&](const vumo_signing_public_key* signingKey) {
        return vumo_identity_document_signing_key_valid_at(native(), signingKey, seconds);
      },
      [&](const vumo_exchange_public_key* exchangeKey) {
        return vumo_identity_document_exchange_key_valid_at(native(), exchangeKey, seconds);
      });
}

std::vector<signing::PublicKey> Document::SigningKeys() const {
  return takeSigningKeys(vumo_identity_document_signing_keys(native()));
}

std::vector<signing::PublicKey> Document::SigningKeysWithRoles(Role roles) const {
  return takeSigningKeys(vumo_identity_document_signing_keys_with_roles(native(), roles));
}

std::vector<signing::PublicKey> Document::SigningKeysWithRolesAt(Role roles, TimePoint time) const {
  return takeSigningKeys(vumo_identity_document_signing_keys_with_roles_at(native(), roles, unixSeconds(time)));
}

std::vector<std::unique_ptr<AddressDescription>> Document::DescriptionsAt(TimePoint time) const {
  std::vector<std::unique_ptr<AddressDescription>> descriptions;
  vumo_collection_identity_operation_description* collection =
      vumo_identity_document_descriptions_at(native(), unixSeconds(time));
  // No collection counts as no descriptions, and the still empty vector is returned.
  if (collection == nullptr) return descriptions;
  CollectionOwner<vumo_collection_identity_operation_description> owner(
      collection, vumo_collection_identity_operation_description_destroy);
  const std::size_t count = vumo_collection_identity_operation_description_len(collection);
  descriptions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    using Element = std::unique_ptr<vumo_identity_operation_description,
                                    decltype(&vumo_identity_operation_description_destroy)>;
    // Each element is released separately from the collection, at the end of its turn of the loop,
    // while the description built from it lives on in the result.
    const Element element(vumo_collection_identity_operation_description_at(collection, i),
                          &vumo_identity_operation_description_destroy);
    // An element that is missing or cannot be described keeps its place as a null entry, so the
    // result is as long as the collection and the positions agree: three elements with the middle
    // one of kind none give three entries, the second null. Callers have to test each entry before
    // use.
    descriptions.push_back(element ? describe(element.get()) : nullptr);
  }
  return descriptions;
}

OperationBuilder Document::Create() const { return newOperationBuilder(vumo_identity_document_create(native())); }

}  // namespace vumo::binding::identity
