// Identity operations and the builder that makes them. The builder only collects and
// encodes; signing and applying belong to the account.

#include <algorithm>
#include <span>

#include "identity/records.hpp"
#include "status/conversion.hpp"

namespace {

using vumo::core::hashgraph::ReferencedGrant;

std::span<const std::uint8_t> bytes_of(const std::uint8_t* bytes, std::size_t len) {
  // A zero length yields an empty span without looking at the pointer, so NULL with length 0 is
  // accepted. Any other length needs that many readable bytes, and the span only borrows them.
  return len == 0 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(bytes, len);
}

}  // namespace

extern "C" {

// ---- operations ---------------------------------------------------------------------------

VUMO_EXPORT uint32_t vumo_identity_operation_sequence(const vumo_identity_operation* operation) {
  return operation->operation.sequence;
}

VUMO_EXPORT vumo_collection_identity_operation_action* vumo_identity_operation_actions(
    const vumo_identity_operation* operation) {
  auto* out = new vumo_collection_identity_operation_action{};
  // push takes its element by value, so each action is copied and the collection stays usable
  // after the operation is destroyed. The order is kept, so index 0 is the operation's first
  // action.
  for (const auto& action : operation->operation.actions) out->push(action);
  return out;
}

VUMO_EXPORT const uint8_t* vumo_identity_operation_hash(const vumo_identity_operation* operation) {
  // Points into the operation's own signing buffer, at index 33, with no copy made. The caller
  // must not free it or use it once the operation is destroyed, and no length is returned, so the
  // caller has to know how much to read.
  return operation->operation.signing_buffer.data() + 33;
}

VUMO_EXPORT bool vumo_identity_operation_signed_by(const vumo_identity_operation* operation,
                                                   const vumo_signing_public_key* key) {
  const auto& signatures = operation->operation.signatures;
  // Only compares the signer bytes stored with each signature; no signature is checked here. An
  // operation with no signatures gives false, as any_of does for an empty range.
  return std::any_of(signatures.begin(), signatures.end(),
                     [key](const auto& signature) { return signature.signer == key->bytes; });
}

VUMO_EXPORT bool vumo_identity_operation_verify_signer(const vumo_identity_operation* operation,
                                                       const vumo_signing_public_key* key) {
  // The answer comes from the operation's own check, not from the plain comparison in
  // vumo_identity_operation_signed_by, so the two exports are not interchangeable.
  return operation->operation.verifies_signer(key->bytes);
}

// Has no error status of its own: it returns STATUS_OK once the new buffer is stored. The caller
// owns that buffer and must release it separately from the operation.
VUMO_EXPORT vumo_status vumo_identity_operation_encode(const vumo_identity_operation* operation,
                                                       vumo_bytes_buffer** out) {
  *out = new vumo_bytes_buffer{operation->operation.encode()};
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_identity_operation_decode(const vumo_signing_public_key* address, const uint8_t* bytes,
                                                       size_t len, vumo_identity_operation** out) {
  auto decoded = vumo::core::hashgraph::Operation::decode(address->bytes, bytes_of(bytes, len));
  // On failure the error becomes the returned status and *out is left as it was, so the caller
  // must look at the status before using the handle.
  if (!decoded) return vumo::interface::error_to_status(std::move(decoded.error()));
  *out = new vumo_identity_operation{std::move(*decoded)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_identity_operation_destroy(vumo_identity_operation* operation) { delete operation; }

// ---- builder ------------------------------------------------------------------------------

VUMO_EXPORT vumo_identity_operation_builder* vumo_identity_operation_builder_init(void) {
  return new vumo_identity_operation_builder{};
}

VUMO_EXPORT void vumo_identity_operation_builder_id(vumo_identity_operation_builder* builder,
                                                    const vumo_signing_public_key* address) {
  builder->builder.document_address(address->bytes);
}

VUMO_EXPORT void vumo_identity_operation_builder_sequence(vumo_identity_operation_builder* builder,
                                                          uint32_t sequence) {
  // A plain assignment, so a second call replaces the first: setting 3 and then 4 leaves 4. The
  // timestamp works the same way, whereas grants, modifications, revocations and signers add up
  // with each call.
  builder->builder.sequence = sequence;
}

VUMO_EXPORT void vumo_identity_operation_builder_timestamp(vumo_identity_operation_builder* builder,
                                                           int64_t timestamp) {
  builder->builder.timestamp = timestamp;
}

VUMO_EXPORT void vumo_identity_operation_builder_previous(vumo_identity_operation_builder* builder,
                                                          const uint8_t* hash, size_t len) {
  builder->builder.previous_hash(bytes_of(hash, len));
}

VUMO_EXPORT void vumo_identity_operation_builder_signing_grant_embedded(vumo_identity_operation_builder* builder,
                                                                        const vumo_signing_public_key* key,
                                                                        vumo_identity_key_role roles) {
  // Signing and exchange grants go into one list, in call order. No duplicate check is made here,
  // so granting the same key twice appends two entries.
  builder->builder.embedded_grants.emplace_back(roles, key->bytes);
}

VUMO_EXPORT void vumo_identity_operation_builder_exchange_grant_embedded(vumo_identity_operation_builder* builder,
                                                                         const vumo_exchange_public_key* key,
                                                                         vumo_identity_key_role roles) {
  builder->builder.embedded_grants.emplace_back(roles, key->bytes);
}

// The initialiser goes by position: controller, roles, method, key. Controller and key are both
// passed as byte vectors, so swapping them would still compile and would grant the wrong key.
VUMO_EXPORT void vumo_identity_operation_builder_signing_grant_referenced(vumo_identity_operation_builder* builder,
                                                                          uint16_t method,
                                                                          const vumo_signing_public_key* controller,
                                                                          const vumo_signing_public_key* key,
                                                                          vumo_identity_key_role roles) {
  // A method other than the two known ones is kept: the document refuses it when it applies
  // the operation, which tells the caller more than a change silently dropped here would.
  builder->builder.referenced_grants.push_back(ReferencedGrant{controller->bytes, roles, method, key->bytes});
}

VUMO_EXPORT void vumo_identity_operation_builder_signing_modify(vumo_identity_operation_builder* builder,
                                                                const vumo_signing_public_key* key,
                                                                vumo_identity_key_role roles) {
  builder->builder.modifications.emplace_back(roles, key->bytes);
}

VUMO_EXPORT void vumo_identity_operation_builder_exchange_modify(vumo_identity_operation_builder* builder,
                                                                 const vumo_exchange_public_key* key,
                                                                 vumo_identity_key_role roles) {
  builder->builder.modifications.emplace_back(roles, key->bytes);
}

VUMO_EXPORT void vumo_identity_operation_builder_signing_revoke(vumo_identity_operation_builder* builder,
                                                                const vumo_signing_public_key* key, int64_t time) {
  // The key comes first here, the reverse of grants and modifications, where the roles lead. The
  // time is passed on as given, with no range check.
  builder->builder.revocations.emplace_back(key->bytes, time);
}

VUMO_EXPORT void vumo_identity_operation_builder_exchange_revoke(vumo_identity_operation_builder* builder,
                                                                 const vumo_exchange_public_key* key, int64_t time) {
  builder->builder.revocations.emplace_back(key->bytes, time);
}

VUMO_EXPORT void vumo_identity_operation_builder_recover(vumo_identity_operation_builder* builder, int64_t time) {
  // Unlike a revocation, this entry carries a time and no key. Each call adds another entry rather
  // than replacing the last.
  builder->builder.recoveries.push_back(time);
}

VUMO_EXPORT void vumo_identity_operation_builder_deactivate(vumo_identity_operation_builder* builder, int64_t time) {
  builder->builder.deactivations.push_back(time);
}

VUMO_EXPORT void vumo_identity_operation_builder_sign_with(vumo_identity_operation_builder* builder,
                                                           const vumo_signing_public_key* key) {
  // Only a public key is taken, so this records a signer and produces no signature.
  builder->builder.signers.push_back(key->bytes);
}

VUMO_EXPORT vumo_status vumo_identity_operation_builder_finish(const vumo_identity_operation_builder* builder,
                                                               vumo_identity_operation** out) {
  // The builder is const here, so finishing does not use it up: the caller can finish again or add
  // more changes first, and must still destroy it.
  auto operation = builder->builder.finish();
  // When finish refuses what was collected, *out keeps its old value and there is no operation to
  // destroy.
  if (!operation) return vumo::interface::error_to_status(std::move(operation.error()));
  *out = new vumo_identity_operation{std::move(*operation)};
  return STATUS_OK;
}

VUMO_EXPORT void vumo_identity_operation_builder_destroy(vumo_identity_operation_builder* builder) { delete builder; }

}  // extern "C"
