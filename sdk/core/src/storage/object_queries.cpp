/*
 * Stores plaintext objects and the keys tied to them, and reads both back. `object_create` has to
 * run before `object_key_create`, which looks up the plaintext's row by its hash. Reading goes the
 * other way: `object_key_lookup` turns an object id into a plaintext hash and a key, and
 * `object_lookup` turns that hash into the data.
 */
#include "storage/object_queries.hpp"

#include "storage/query_support.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage::query {

using detail::run_read;
using detail::run_write;

// The first write wins for the MIME type too: storing the same hash as text/plain and then as
// image/png succeeds both times and keeps text/plain.
Result<void> object_create(Connection& connection, ByteView hash, ByteView data, std::string_view mime) {
  return run_write(connection, "INSERT OR IGNORE INTO objects (hash, data, mime) VALUES (?1, ?2, ?3);", hash, data,
                   mime);
}

Result<std::optional<StoredObject>> object_lookup(Connection& connection, ByteView hash) {
  return run_read(
      connection, "SELECT mime, data FROM objects WHERE hash = ?1 LIMIT 1;",
      [](Statement& statement) -> Result<std::optional<StoredObject>> {
        auto row = statement::step_row(statement);
        if (!row) return fail(row.error());
        // No row is a successful, empty result, kept apart from a failed read.
        if (!*row) return std::optional<StoredObject>();
        auto mime = statement::column_text_optional(statement);
        if (!mime) return fail(mime.error());
        auto data = statement::column_blob_optional(statement, 1);
        if (!data) return fail(data.error());
        // Both columns are NOT NULL; a NULL can only come from a store written by other hands.
        if (!*mime || !*data) return fail(SdkErrorKind::StorageColumnTypeMismatch);
        return std::optional<StoredObject>(StoredObject{std::move(**mime), std::move(**data)});
      },
      hash);
}

// The `hash` column of `object_keys` holds the object id, not the plaintext hash, which is used
// only to find the row in `objects`. Success does not prove that a row was written.
Result<void> object_key_create(Connection& connection, ByteView plaintext_hash, ByteView object_id, ByteView key) {
  return run_write(connection,
                   "INSERT OR IGNORE INTO object_keys (object, hash, key) VALUES "
                   "((SELECT id FROM objects WHERE hash=?1 LIMIT 1), ?2, ?3);",
                   plaintext_hash, object_id, key);
}

Result<std::optional<StoredObjectKey>> object_key_lookup(Connection& connection, ByteView object_id) {
  return run_read(
      connection,
      "SELECT o1.hash, key FROM object_keys INNER JOIN objects AS o1 ON o1.id = object_keys.object "
      "WHERE object_keys.hash = ?1 LIMIT 1;",
      [](Statement& statement) -> Result<std::optional<StoredObjectKey>> {
        auto row = statement::step_row(statement);
        if (!row) return fail(row.error());
        if (!*row) return std::optional<StoredObjectKey>();
        auto hash = statement::column_blob_optional(statement, 0);
        if (!hash) return fail(hash.error());
        auto key = statement::column_blob_optional(statement, 1);
        if (!key) return fail(key.error());
        // A NULL is reported as an error, so a damaged row is not mistaken for an unknown id.
        if (!*hash || !*key) return fail(SdkErrorKind::StorageColumnTypeMismatch);
        return std::optional<StoredObjectKey>(StoredObjectKey{std::move(**hash), std::move(**key)});
      },
      object_id);
}

}  // namespace vumo::core::storage::query
