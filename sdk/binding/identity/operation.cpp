/*
 * Carries the C++ operation types over to the flat interface, each method calling it on the native
 * handle its wrapper holds. Reading goes outward: handles the interface gives away end up in
 * owning wrappers, and borrowed bytes are copied. Building goes inward: the setters write into one
 * native builder and return the same object, so a chain works on shared state until Finish asks
 * for an operation or a status. Keys that may be of either kind pass through byKeyKind, which
 * picks the signing or the exchange call.
 */
#include "identity/operation.hpp"

#include "identity/key_kind.hpp"

namespace vumo::binding::identity {

using binding::internal::fromUnix;
using binding::internal::unixSeconds;
using detail::byKeyKind;

// ---- ActionSummary

identity::Action ActionSummary::Action() const {
  // The cast checks nothing: a number without an enumerator comes through as it is, so a switch
  // over the result needs a default branch.
  return static_cast<identity::Action>(vumo_identity_operation_action_type_of(native()));
}

identity::Description ActionSummary::Description() const {
  return static_cast<identity::Description>(vumo_identity_operation_action_description_type(native()));
}

std::optional<identity::Embedded> ActionSummary::Embedded() const {
  vumo_identity_operation_description_embedded* description =
      vumo_identity_operation_action_description_as_embedded(native());
  // Null is how the interface says the description has another form; it becomes an empty optional
  // before any wrapper is made.
  if (description == nullptr) return std::nullopt;
  return newEmbeddedDescription(description);
}

std::optional<identity::Reference> ActionSummary::Reference() const {
  vumo_identity_operation_description_reference* description =
      vumo_identity_operation_action_description_as_reference(native());
  if (description == nullptr) return std::nullopt;
  return newReferenceDescription(description);
}

Time ActionSummary::From() const { return fromUnix(vumo_identity_operation_action_from(native())); }

Role ActionSummary::Roles() const { return vumo_identity_operation_action_roles(native()); }

// ---- Operation

std::uint32_t Operation::Sequence() const { return vumo_identity_operation_sequence(native()); }

Bytes Operation::Hash() const {
  // The hash is borrowed from the operation, so it is copied. The result has 32 bytes, or none
  // when the interface gives null; Previous ignores such an empty value.
  return binding::internal::copyFixed(vumo_identity_operation_hash(native()), kHashLength).value_or(Bytes{});
}

bool Operation::SignedBy(const signing::PublicKey& key) const {
  return vumo_identity_operation_signed_by(native(), signing::signingPublicKeyPtr(key));
}

bool Operation::VerifySigner(const signing::PublicKey& key) const {
  return vumo_identity_operation_verify_signer(native(), signing::signingPublicKeyPtr(key));
}

std::vector<ActionSummary> Operation::Actions() const {
  // Each summary owns its own element handle and stays usable after the collection is destroyed. A
  // null element is skipped, so the list can be shorter than the collection's length; a null
  // collection gives an empty list.
  return binding::internal::takeCollection<ActionSummary>(
      vumo_identity_operation_actions(native()), vumo_collection_identity_operation_action_len,
      vumo_collection_identity_operation_action_at, vumo_collection_identity_operation_action_destroy);
}

Result<Bytes> Operation::Encode() const {
  vumo_bytes_buffer* buffer = nullptr;
  if (const vumo_status code = vumo_identity_operation_encode(native(), &buffer); code != STATUS_OK) {
    return failure(code);
  }
  // Reached only on STATUS_OK; takeBytes copies the encoding and destroys the buffer, also when
  // the copy throws.
  return binding::internal::takeBytes(buffer);
}

// ---- OperationBuilder

OperationBuilder& OperationBuilder::Identifier(const signing::PublicKey& address) & {
  vumo_identity_operation_builder_id(native(), signing::signingPublicKeyPtr(address));
  return *this;
}

OperationBuilder& OperationBuilder::Sequence(std::uint32_t sequence) & {
  vumo_identity_operation_builder_sequence(native(), sequence);
  return *this;
}

OperationBuilder& OperationBuilder::Timestamp(TimePoint time) & {
  // Rounds down to whole seconds: 1.9 s after the epoch is sent as 1, and 0.5 s before it as -1.
  vumo_identity_operation_builder_timestamp(native(), unixSeconds(time));
  return *this;
}

OperationBuilder& OperationBuilder::Previous(std::span<const std::uint8_t> hash) & {
  // The native call gets a pointer and a size, so the length is settled here. A rejected hash,
  // such as a 20-byte message id, leaves no trace for the caller.
  if (hash.size() != kHashLength) return *this;
  vumo_identity_operation_builder_previous(native(), hash.data(), hash.size());
  return *this;
}

OperationBuilder& OperationBuilder::GrantEmbedded(const keypair::PublicKey* key, Role roles) & {
  // The bool exists only because byKeyKind needs a result type and a fallback; it is dropped, so a
  // key that matched neither kind goes unnoticed. The lambdas may capture by reference since they
  // run before byKeyKind returns.
  byKeyKind(
      key, false,
      [&](const vumo_signing_public_key* signingKey) {
        vumo_identity_operation_builder_signing_grant_embedded(native(), signingKey, roles);
        return true;
      },
      [&](const vumo_exchange_public_key* exchangeKey) {
        vumo_identity_operation_builder_exchange_grant_embedded(native(), exchangeKey, roles);
        return true;
      });
  return *this;
}

OperationBuilder& OperationBuilder::GrantReferenced(identity::Method method, const signing::PublicKey& controller,
                                                    const signing::PublicKey& key, Role roles) & {
  // Controller comes before key, and both have the same type, so the compiler would not catch a
  // swap.
  vumo_identity_operation_builder_signing_grant_referenced(native(), method, signing::signingPublicKeyPtr(controller),
                                                           signing::signingPublicKeyPtr(key), roles);
  return *this;
}

OperationBuilder& OperationBuilder::Modify(const keypair::PublicKey* key, Role roles) & {
  // Same dispatch as GrantEmbedded: the concrete class of the key decides which native call runs,
  // and at most one does.
  byKeyKind(
      key, false,
      [&](const vumo_signing_public_key* signingKey) {
        vumo_identity_operation_builder_signing_modify(native(), signingKey, roles);
        return true;
      },
      [&](const vumo_exchange_public_key* exchangeKey) {
        vumo_identity_operation_builder_exchange_modify(native(), exchangeKey, roles);
        return true;
      });
  return *this;
}

OperationBuilder& OperationBuilder::Revoke(const keypair::PublicKey* key, TimePoint from) & {
  // Converted once ahead of the dispatch, so both key kinds are revoked from the same whole
  // second.
  const std::int64_t seconds = unixSeconds(from);
  byKeyKind(
      key, false,
      [&](const vumo_signing_public_key* signingKey) {
        vumo_identity_operation_builder_signing_revoke(native(), signingKey, seconds);
        return true;
      },
      [&](const vumo_exchange_public_key* exchangeKey) {
        vumo_identity_operation_builder_exchange_revoke(native(), exchangeKey, seconds);
        return true;
      });
  return *this;
}

OperationBuilder& OperationBuilder::Recover(TimePoint from) & {
  vumo_identity_operation_builder_recover(native(), unixSeconds(from));
  return *this;
}

OperationBuilder& OperationBuilder::Deactivate(TimePoint from) & {
  vumo_identity_operation_builder_deactivate(native(), unixSeconds(from));
  return *this;
}

OperationBuilder& OperationBuilder::SignWith(const signing::PublicKey& key) & {
  vumo_identity_operation_builder_sign_with(native(), signing::signingPublicKeyPtr(key));
  return *this;
}

Result<Operation> OperationBuilder::Finish() const {
  vumo_identity_operation* operation = nullptr;
  if (const vumo_status code = vumo_identity_operation_builder_finish(native(), &operation); code != STATUS_OK) {
    return failure(code);
  }
  // The new operation has a handle of its own, separate from the builder's, and is adopted only
  // after the status was checked.
  return newOperation(operation);
}

// The wrapper takes over the fresh builder. In a chain such as
// NewOperation().Sequence(1).Timestamp(t) each step returns a moved wrapper, yet all of them hold
// this one native builder.
OperationBuilder NewOperation() { return newOperationBuilder(vumo_identity_operation_builder_init()); }

}  // namespace vumo::binding::identity
