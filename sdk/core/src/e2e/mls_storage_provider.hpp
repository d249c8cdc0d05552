#pragma once

// All persistent MLS state of an account, in the account's store: one row per item in the
// mls_* tables, every statement run on the caller's connection inside the caller's
// transaction. The provider never begins, commits or rolls back; what an operation wrote lands
// with the caller's commit or vanishes with its rollback.
//
// Keys are bound in the store's compact encoding: byte strings as an LEB128 length followed by
// the bytes (a 33-byte group id becomes 0x21 and the 33 bytes), integers as LEB128 (epoch 128
// becomes 0x80 0x01), the leaf index of epoch key pairs as a plain integer. Values are the
// engine's objects in the engine's codec, except the own leaf index, stored as its LEB128.
// Every row but a group row carries version 1 and only version 1 rows are read.

#include <cstdint>
#include <optional>
#include <vector>

#include "e2e/mls_state.hpp"
#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::storage::transaction {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using crypto::e2e::EncryptionKeyPair;
using crypto::e2e::MlsGroupState;
using crypto::e2e::MlsJoinConfig;
using crypto::e2e::QueuedProposal;
using crypto::e2e::ResumptionPskStore;
using crypto::e2e::StoredGroup;

// The store's key encodings; also how a key package reference is handed to callers.
Bytes mls_key_encode_bytes(ByteView bytes);
Bytes mls_key_encode_varint(std::uint64_t value);

// Borrowed over the caller's connection; must not outlive the transaction it runs in. Holds
// nothing else and caches nothing: every operation prepares, runs and finalises its own
// statement. Errors are the store's (`StorageConstraint` for a group-keyed write whose group
// has no `mls_groups` row, `StorageColumnTypeMismatch` for a value column of another type);
// a stored value that does not decode gives `StorageCorrupt`.
class MlsStorageProvider {
 public:
  explicit MlsStorageProvider(Connection& connection) noexcept : connection_(&connection) {}

  // Interns the group; an existing row stays as it is.
  Result<void> group_create(ByteView group_id);
  // Whether `mls_groups` holds a row for the group id.
  Result<bool> group_exists(ByteView group_id);

  // Interns the group first: the tree is the first item written for a new group.
  Result<void> write_tree(ByteView group_id, const mls::RatchetTree& tree);
  Result<void> write_join_config(ByteView group_id, const MlsJoinConfig& config);
  Result<void> write_interim_transcript_hash(ByteView group_id, ByteView hash);
  Result<void> write_group_context(ByteView group_id, const mls::GroupContext& context);
  Result<void> write_confirmation_tag(ByteView group_id, ByteView tag);
  Result<void> write_group_state(ByteView group_id, MlsGroupState state);
  Result<void> write_message_secrets(ByteView group_id, const mls::SecretTree& secrets);
  Result<void> write_resumption_psk_store(ByteView group_id, const ResumptionPskStore& store);
  Result<void> write_own_leaf_index(ByteView group_id, std::uint32_t leaf_index);
  Result<void> write_epoch_secrets(ByteView group_id, const mls::EpochSecrets& secrets);
  Result<void> write_epoch_key_pairs(ByteView group_id, std::uint64_t epoch, std::uint32_t leaf_index,
                                     const std::vector<EncryptionKeyPair>& key_pairs);
  // `reference` is the raw KeyPackageRef; a row with the same reference keeps its id and
  // gets the new bundle.
  Result<void> write_key_package(ByteView reference, const mls::KeyPackageBundle& bundle);

  Result<std::optional<MlsJoinConfig>> read_join_config(ByteView group_id);
  Result<std::optional<mls::RatchetTree>> read_tree(ByteView group_id);
  Result<std::optional<Bytes>> read_interim_transcript_hash(ByteView group_id);
  Result<std::optional<mls::GroupContext>> read_group_context(ByteView group_id);
  Result<std::optional<Bytes>> read_confirmation_tag(ByteView group_id);
  Result<std::optional<MlsGroupState>> read_group_state(ByteView group_id);
  Result<std::optional<mls::SecretTree>> read_message_secrets(ByteView group_id);
  Result<std::optional<ResumptionPskStore>> read_resumption_psk_store(ByteView group_id);
  Result<std::optional<std::uint32_t>> read_own_leaf_index(ByteView group_id);
  Result<std::optional<mls::EpochSecrets>> read_epoch_secrets(ByteView group_id);
  Result<std::vector<QueuedProposal>> read_queued_proposals(ByteView group_id);
  Result<std::vector<mls::LeafNode>> read_own_leaf_nodes(ByteView group_id);
  // Empty when nothing is stored and also when the read fails (a failing statement is still
  // logged by the store).
  std::vector<EncryptionKeyPair> read_epoch_key_pairs(ByteView group_id, std::uint64_t epoch,
                                                      std::uint32_t leaf_index);
  Result<std::optional<EncryptionKeyPair>> read_encryption_key_pair(ByteView public_key);
  Result<std::optional<mls::KeyPackageBundle>> read_key_package(ByteView reference);
  Result<std::optional<Bytes>> read_psk(const mls::PreSharedKeyId& psk_id);

  // Each succeeds whether or not a row matched.
  Result<void> delete_epoch_key_pairs(ByteView group_id, std::uint64_t epoch, std::uint32_t leaf_index);
  Result<void> delete_encryption_key_pair(ByteView public_key);
  Result<void> clear_proposal_queue(ByteView group_id);
  Result<void> delete_own_leaf_nodes(ByteView group_id);
  Result<void> delete_key_package(ByteView reference);

  // Tree, confirmation tag, group context, interim transcript hash, in this order.
  Result<void> write_group_epoch_data(ByteView group_id, const mls::RatchetTree& tree, ByteView confirmation_tag,
                                      const mls::GroupContext& context, ByteView interim_transcript_hash);
  // The epoch data, epoch secrets, own leaf index, message secrets, resumption PSKs, join
  // configuration and group state: eleven statements, stopping at the first error.
  Result<void> save_group_state(const StoredGroup& group);
  // Twelve reads, stopping at the first error. Absent unless every item but the proposal
  // queue and the own leaf nodes is stored: never a partial group.
  Result<std::optional<StoredGroup>> load_group_state(ByteView group_id);

 private:
  Connection* connection_;
};

}  // namespace vumo::core::storage::transaction
