#pragma once

// The presentation builder, unsigned and signed presentations, credential exchange records
// and the conversions of presentation type lists and presentation lists that other packages
// reuse.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <vumo.h>

#include "credential/credential.hpp"
#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "signing/public_key.hpp"
#include "status/error.hpp"

namespace vumo::binding::credential {

// A licence carries nothing the flat interface reads; exchange tracking passes none.
struct License {};

// An unsigned presentation: it has no readers and exists to be issued by an account.
class Presentation : public internal::Wrapper<vumo_presentation, vumo_presentation_destroy> {
 public:
  using Wrapper::Wrapper;
};

inline Presentation newPresentation(vumo_presentation* handle) { return Presentation(internal::adopt, handle); }
inline vumo_presentation* presentationPtr(const Presentation& value) { return value.native(); }

// Fills an unsigned presentation. Setters report nothing; Finish names the first field still
// missing.
class PresentationBuilder : public internal::Wrapper<vumo_presentation_builder, vumo_presentation_builder_destroy> {
 public:
  using Wrapper::Wrapper;

  // Replaces the type list ("VerifiablePresentation" first, the specific type second).
  PresentationBuilder& PresentationType(std::span<const std::string> types) &;
  PresentationBuilder PresentationType(std::span<const std::string> types) && {
    PresentationType(types);
    return std::move(*this);
  }
  PresentationBuilder& Holder(const Address& holder) &;
  PresentationBuilder Holder(const Address& holder) && {
    Holder(holder);
    return std::move(*this);
  }
  // Appends a copy: the caller's credential stays its own.
  PresentationBuilder& CredentialAdd(const VerifiableCredential& credential) &;
  PresentationBuilder CredentialAdd(const VerifiableCredential& credential) && {
    CredentialAdd(credential);
    return std::move(*this);
  }
  // A new unsigned presentation, or the status of the first missing field; no credentials is
  // accepted. The builder keeps its fields.
  Result<Presentation> Finish() const;
};

inline PresentationBuilder newPresentationBuilder(vumo_presentation_builder* handle) {
  return PresentationBuilder(internal::adopt, handle);
}
inline vumo_presentation_builder* presentationBuilderPtr(const PresentationBuilder& value) { return value.native(); }

// A builder whose context list holds the W3C credentials base context and nothing else set.
PresentationBuilder NewPresentation();

// A signed presentation.
class VerifiablePresentation
    : public internal::Wrapper<vumo_verifiable_presentation, vumo_verifiable_presentation_destroy> {
 public:
  using Wrapper::Wrapper;

  std::vector<std::string> PresentationType() const;
  // None when the holder is not a readable address.
  std::optional<Address> Holder() const;
  // The included credentials in the presentation's order, each a copy of its own.
  std::vector<VerifiableCredential> Credentials() const;
  // The presentation's fields and proofs and each included credential.
  Outcome Validate() const;
  // The presentation's JSON text.
  Result<Bytes> Encode() const;
};

inline VerifiablePresentation newVerifiablePresentation(vumo_verifiable_presentation* handle) {
  return VerifiablePresentation(internal::adopt, handle);
}
inline vumo_verifiable_presentation* verifiablePresentationPtr(const VerifiablePresentation& value) {
  return value.native();
}

// One entry of the account's log of credentials shared with other identities.
class Exchange : public internal::Wrapper<vumo_credential_exchange, vumo_credential_exchange_destroy> {
 public:
  using Wrapper::Wrapper;

  // The identity the credential was shared with.
  signing::PublicKey WithAddress() const;
  // The shared credential's hash, as the exchange log stores it.
  Bytes CredentialHash() const;
  Time SharedAt() const;
  // No licence is ever recorded.
  std::optional<License> UnderLicense() const { return std::nullopt; }
};

inline Exchange newExchange(vumo_credential_exchange* handle) { return Exchange(internal::adopt, handle); }
inline vumo_credential_exchange* exchangePtr(const Exchange& value) { return value.native(); }

// A new native type list holding the texts in order (an empty list gives an empty
// collection); released when the owner goes.
internal::CollectionOwner<vumo_collection_presentation_type> toPresentationTypeCollection(
    std::span<const std::string> types);
// The texts of a borrowed native type list, in its order; the caller keeps and releases it.
std::vector<std::string> fromPresentationTypeCollection(const vumo_collection_presentation_type* collection);
// A new native collection holding copies of the presentations, in order; released when the
// owner goes.
internal::CollectionOwner<vumo_collection_verifiable_presentation> toVerifiablePresentationCollection(
    std::span<const VerifiablePresentation> presentations);
// A new owning presentation for each element of a borrowed collection, in its order; the
// caller keeps and releases the collection. NULL gives an empty list.
std::vector<VerifiablePresentation> fromVerifiablePresentationCollection(
    const vumo_collection_verifiable_presentation* collection);
// The same for a borrowed collection of exchange records.
std::vector<Exchange> fromCredentialExchangeCollection(const vumo_collection_credential_exchange* collection);

}  // namespace vumo::binding::credential
