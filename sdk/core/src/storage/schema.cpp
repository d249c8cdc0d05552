/*
 * Builds the store's SQL tables and indexes in three steps, each a list of statement texts that
 * one helper runs in the order written. Control passes from a migration to run_all and on to
 * statement::execute, and the first failure comes back unchanged as the migration's result.
 * Nothing here opens a transaction or records a version, so both are left to the caller. The
 * tables are created without IF NOT EXISTS, so running a step twice on one store fails. Beyond the
 * primary keys, uniqueness is set by the indexes, and writers such as user_value_store depend on
 * that.
 */
#include "storage/schema.hpp"

#include <initializer_list>
#include <string_view>

#include "storage/statement.hpp"

namespace vumo::core::storage::schema {

namespace {

// Runs the texts front to back, so a table must come before the index that names it. Views are
// enough here: the texts are string literals, which live as long as the program, and the list's
// own array lasts until the call returns. An empty list does nothing and succeeds.
Result<void> run_all(Connection& connection, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) {
    // A failure ends the run at once and leaves the earlier statements applied. If the third text
    // fails, the first two have already taken effect, and only a rollback of the transaction
    // around the migration removes them; SQLite undoes CREATE TABLE and CREATE INDEX on rollback
    // like other writes.
    if (auto executed = statement::execute(connection, sql); !executed) return executed;
  }
  return {};
}

}  // namespace

// Takes an empty database to version 1. A store already past this step does not run it again, so a
// column or index changed here would reach new stores only; existing ones need a further
// migration. AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a new one, which
// matters where other tables keep row ids as plain integers. Those columns have no REFERENCES
// clause: the engine neither checks that the row exists nor removes dependents when it is deleted.
Result<void> migration_1(Connection& connection) {
  // Neighbouring literals with no comma between them join into one statement; the trailing space
  // keeps words from running together, and a comma placed there would split the statement into two
  // broken texts. Composite unique indexes define a duplicate: in inbox a second row with
  // to_address 3, from_address 7 and sequence 12 is refused, while sequence 13, or 12 in the other
  // direction, is accepted. MLS tables that are unique on group_id alone hold at most one row per
  // group, so a new value has to replace the old row.
  return run_all(connection, {
      "CREATE TABLE addresses (id INTEGER PRIMARY KEY AUTOINCREMENT, address BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_addresses_address ON addresses (address);",

      "CREATE TABLE credential_tracker (id INTEGER PRIMARY KEY AUTOINCREMENT, credential INTEGER NOT NULL, "
      "with_address INTEGER NOT NULL, under_license INTEGER, shared_at INTEGER NOT NULL);",
      "CREATE INDEX idx_credential_tracker_credential ON credential_tracker (credential);",
      "CREATE INDEX idx_credential_tracker_with_address ON credential_tracker (with_address);",

      "CREATE TABLE credential_types (id INTEGER PRIMARY KEY AUTOINCREMENT, type BLOB NOT NULL);",
      "CREATE INDEX idx_credential_types_type ON credential_types (type);",

      "CREATE TABLE credentials (id INTEGER PRIMARY KEY AUTOINCREMENT, issuer_address INTEGER NOT NULL, "
      "bearer_address INTEGER NOT NULL, credential_type INTEGER NOT NULL, credential_hash BLOB NOT NULL, "
      "credential BLOB NOT NULL);",
      "CREATE INDEX idx_credentials_bearer_address ON credentials (bearer_address);",
      "CREATE INDEX idx_credentials_issuer_address ON credentials (issuer_address);",
      "CREATE INDEX idx_credentials_credential_type ON credentials (credential_type);",
      "CREATE UNIQUE INDEX idx_credentials_credential_hash ON credentials (credential_hash);",

      "CREATE TABLE presentation_types (id INTEGER PRIMARY KEY AUTOINCREMENT, type BLOB NOT NULL);",
      "CREATE INDEX idx_presentation_types_type ON presentation_types (type);",

      "CREATE TABLE presentations (id INTEGER PRIMARY KEY AUTOINCREMENT, holder_address INTEGER NOT NULL, "
      "presentation_type INTEGER NOT NULL, presentation_hash BLOB NOT NULL, presentation BLOB NOT NULL);",
      "CREATE INDEX idx_presentations_holder_address ON presentations (holder_address);",
      "CREATE INDEX idx_presentations_presentation_type ON presentations (presentation_type);",
      "CREATE UNIQUE INDEX idx_presentations_presentation_hash ON presentations (presentation_hash);",

      "CREATE TABLE groups (id INTEGER PRIMARY KEY AUTOINCREMENT, address INTEGER NOT NULL, "
      "purpose INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_groups_address ON groups (address);",

      "CREATE TABLE identities (id INTEGER PRIMARY KEY AUTOINCREMENT, address INTEGER NOT NULL, "
      "status INTEGER NOT NULL, discovered_at INTEGER NOT NULL, synced_at INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_identities_address ON identities (address);",

      "CREATE TABLE identity_operations (id INTEGER PRIMARY KEY AUTOINCREMENT, address INTEGER NOT NULL, "
      "sequence INTEGER NOT NULL, operation BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_identity_operations_address ON identity_operations (address, sequence);",

      "CREATE TABLE inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, event INTEGER NOT NULL, "
      "from_address INTEGER NOT NULL, to_address INTEGER NOT NULL, message BLOB NOT NULL, "
      "timestamp INTEGER NOT NULL, sequence INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_inbox_message ON inbox (to_address, from_address, sequence);",

      "CREATE TABLE keypair_associations (id INTEGER PRIMARY KEY AUTOINCREMENT, identity_address INTEGER NOT NULL, "
      "keypair_address INTEGER NOT NULL, sequence INTEGER NOT NULL);",
      "CREATE INDEX idx_keypair_associations_keypair ON keypair_associations (keypair_address);",
      "CREATE INDEX idx_keypair_associations_identity ON keypair_associations (identity_address);",
      "CREATE UNIQUE INDEX idx_keypair_associations_association ON keypair_associations "
      "(keypair_address, identity_address);",

      "CREATE TABLE keypairs (id INTEGER PRIMARY KEY AUTOINCREMENT, address INTEGER NOT NULL, "
      "roles INTEGER NOT NULL, created_at INTEGER NOT NULL, revoked_at INTEGER, keypair BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_keypairs_address ON keypairs (address);",

      "CREATE TABLE members (id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER NOT NULL, "
      "member_address INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_members_membership ON members (group_id, member_address);",

      "CREATE TABLE metrics (id INTEGER PRIMARY KEY AUTOINCREMENT, from_address INTEGER NOT NULL, "
      "to_address INTEGER NOT NULL, sequence_tx INTEGER NOT NULL, sequence_rx INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_metrics_address ON metrics (to_address, from_address);",

      "CREATE TABLE objects (id INTEGER PRIMARY KEY AUTOINCREMENT, hash BLOB NOT NULL, data BLOB NOT NULL, "
      "mime TEXT NOT NULL);",
      "CREATE UNIQUE INDEX idx_objects_hash ON objects (hash);",

      "CREATE TABLE object_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, object INTEGER NOT NULL, "
      "hash BLOB NOT NULL, key BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_object_keys_hash ON object_keys (hash);",

      "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, event INTEGER NOT NULL, reference BLOB, "
      "from_address INTEGER NOT NULL, to_address INTEGER NOT NULL, message BLOB NOT NULL, "
      "timestamp INTEGER NOT NULL, sequence INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_outbox_message ON outbox (to_address, from_address, sequence);",

      "CREATE TABLE subscriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, to_address INTEGER NOT NULL, "
      "as_address INTEGER NOT NULL, offset INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_subscriptions_address ON subscriptions (to_address, as_address);",

      "CREATE TABLE tokens (id INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL, "
      "to_address INTEGER NOT NULL, from_address INTEGER NOT NULL, for_address INTEGER NOT NULL, "
      "token BLOB NOT NULL);",
      "CREATE INDEX idx_tokens_address ON tokens (for_address);",

      "CREATE TABLE ttls (id INTEGER PRIMARY KEY AUTOINCREMENT, entity_id INTEGER NOT NULL, "
      "entity_type INTEGER NOT NULL, created INTEGER NOT NULL, expires INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_ttls_entity ON ttls (entity_id, entity_type);",

      "CREATE TABLE mls_confirmation_tags (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id INTEGER NOT NULL, confirmation_tag BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_confirmation_tags_group_id ON mls_confirmation_tags (group_id);",

      "CREATE TABLE mls_encryption_key_pairs (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "public_key BLOB NOT NULL, key_pair BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_encryption_key_pairs_public_key ON mls_encryption_key_pairs (public_key);",

      "CREATE TABLE mls_epoch_key_pairs (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id INTEGER NOT NULL, epoch BLOB NOT NULL, leaf_index INTEGER NOT NULL, key_pairs BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_epoch_key_pairs_group_epoch ON mls_epoch_key_pairs "
      "(group_id, epoch, leaf_index);",

      "CREATE TABLE mls_epoch_secrets (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id INTEGER NOT NULL, epoch_secrets BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_epoch_secrets_group_id ON mls_epoch_secrets (group_id);",

      "CREATE TABLE mls_groups (id INTEGER PRIMARY KEY AUTOINCREMENT, address BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_groups_address ON mls_groups (address);",

      "CREATE TABLE mls_group_contexts (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id INTEGER NOT NULL, group_context BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_group_contexts_group_id ON mls_group_contexts (group_id);",

      "CREATE TABLE mls_group_join_configs (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id INTEGER NOT NULL, group_config BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_group_join_configs_group_id ON mls_group_join_configs (group_id);",

      "CREATE TABLE mls_group_states (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id INTEGER NOT NULL, group_state BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_group_states_group_id ON mls_group_states (group_id);",

      "CREATE TABLE mls_interim_transcript_hashes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "version INTEGER NOT NULL, group_id INTEGER NOT NULL, interim_transcript_hash BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_interim_transcript_hashes_group_id ON mls_interim_transcript_hashes "
      "(group_id);",

      "CREATE TABLE mls_key_packages (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "hash_ref BLOB NOT NULL, key_package BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_key_packages_hash_ref ON mls_key_packages (hash_ref);",

      "CREATE TABLE mls_message_secrets (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id INTEGER NOT NULL, message_secret BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_message_secrets_group_id ON mls_message_secrets (group_id);",

      "CREATE TABLE mls_own_leaf_node_indexes (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id BLOB NOT NULL, own_leaf_index BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_own_leaf_node_indexes_group_id ON mls_own_leaf_node_indexes (group_id);",

      "CREATE TABLE mls_own_leaf_nodes (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id BLOB NOT NULL, leaf_node BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_own_leaf_nodes_group_id ON mls_own_leaf_nodes (group_id);",

      "CREATE TABLE mls_psks (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "psk_id BLOB NOT NULL, psk BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_psks_psk_id ON mls_psks (psk_id);",

      "CREATE TABLE mls_queued_proposals (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id BLOB NOT NULL, proposal_ref BLOB NOT NULL, queued_proposal BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_queued_proposals_group_proposal ON mls_queued_proposals "
      "(group_id, proposal_ref);",

      "CREATE TABLE mls_resumption_psks (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id BLOB NOT NULL, resumption_psk_store BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_resumption_psks_group_id ON mls_resumption_psks (group_id);",

      "CREATE TABLE mls_signature_key_pairs (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "public_key BLOB NOT NULL, signature_key_pair BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_signature_key_pairs_public_key ON mls_signature_key_pairs (public_key);",

      "CREATE TABLE mls_trees (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "group_id BLOB NOT NULL, tree BLOB NOT NULL);",
      "CREATE UNIQUE INDEX idx_mls_trees_group_id ON mls_trees (group_id);",
  });
}

// Adds values kept under a text key. The unique index compares keys with NOCASE, which folds ASCII
// letters only: "Theme" and "theme" count as one key, while two keys that differ in the case of an
// accented letter count as two.
Result<void> migration_2(Connection& connection) {
  // The collation belongs to the index and not to the column, so a plain key = ?1 still compares
  // byte by byte and cannot use this index. With "Theme" stored, that form finds nothing for
  // "theme"; a lookup that should agree with the uniqueness rule has to say COLLATE NOCASE itself.
  return run_all(connection, {
      "CREATE TABLE user_values (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, value BLOB NOT NULL, "
      "modified INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_user_values_key ON user_values (key COLLATE NOCASE);",
  });
}

// Adds tasks and the links between them. reference may be NULL, and SQLite treats NULLs as
// distinct in a unique index, so many tasks can lack a reference while no two can share one. A
// zero-length blob is a value and not NULL, so it too fits only once. Reading does not depend on
// the column order given here: task_from_row follows the SELECT list in task_by_reference.
Result<void> migration_3(Connection& connection) {
  // A link row holds two task ids. The pair child 9, parent 4 can be stored once, and finding the
  // parents of task 9 uses the leading column of that unique index. Finding the children of task 4
  // cannot start from there and is served by the separate index on parent.
  return run_all(connection, {
      "CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER NOT NULL, status INTEGER NOT NULL, "
      "visibility INTEGER NOT NULL, flags INTEGER NOT NULL, reference BLOB, state BLOB, result BLOB, "
      "retries INTEGER, created INTEGER NOT NULL, modified INTEGER NOT NULL, scheduled INTEGER NOT NULL, "
      "expires INTEGER);",
      "CREATE UNIQUE INDEX idx_tasks_reference ON tasks (reference);",
      "CREATE INDEX idx_tasks_type ON tasks (type);",
      "CREATE TABLE task_dependencies (id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, "
      "child INTEGER NOT NULL);",
      "CREATE UNIQUE INDEX idx_task_dependencies_child_parent ON task_dependencies (child, parent);",
      "CREATE INDEX idx_task_dependencies_parent ON task_dependencies (parent);",
  });
}

}  // namespace vumo::core::storage::schema
