/*
 * Stores and reads key pairs, identities, their operations and tokens. Rows name an address by its
 * id in `addresses`, so the address must be interned first: the key pair, identity and operation
 * inserts do it themselves through `address_create`, while associations and tokens rely on earlier
 * calls. A key pair is kept as one encoded blob, which `keypair_create` writes and the decode
 * templates turn back into the type the caller asked for. Functions that run two statements begin
 * no transaction, so they are atomic only inside the caller's.
 */
#include "storage/identity_queries.hpp"

#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "storage/query_support.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage::query {

namespace {

using detail::run_read;
using detail::run_write;

// The address id is looked up from the same ?1 that `keypair_create` interns just before; the blob
// in ?4 holds the public key again, so a pair can be decoded without joining `addresses`.
constexpr std::string_view keypair_insert =
    "INSERT INTO keypairs (address, roles, created_at, keypair) VALUES (" VUMO_STORAGE_ADDRESS_ID("?1")
    ", ?2, ?3, ?4);";

// Signing and exchange pairs go through the same decoder, and the template argument alone decides
// the type of the result. The caller must therefore ask for the type the pair was stored as.
template <class KeyPair>
Result<KeyPair> decode_keypair(const Bytes& blob) {
  auto parts = keypair::decode_stored_keypair(blob);
  if (!parts) return fail(parts.error());
  return KeyPair{std::move(parts->first), std::move(parts->second)};
}

// Takes the result of the read directly, so a failed read passes through unchanged. One blob that
// does not decode fails the whole list: with three pairs and a bad second one, the caller gets the
// error and not the first pair.
template <class KeyPair>
Result<std::vector<KeyPair>> decode_keypairs(Result<std::vector<Bytes>> blobs) {
  if (!blobs) return fail(blobs.error());
  std::vector<KeyPair> keypairs;
  keypairs.reserve(blobs->size());
  for (const Bytes& blob : *blobs) {
    auto decoded = decode_keypair<KeyPair>(blob);
    if (!decoded) return fail(decoded.error());
    keypairs.push_back(std::move(*decoded));
  }
  return keypairs;
}

// Keeps three outcomes apart: a failed read or decode is an error, no stored pair is a success
// holding an empty optional, and a decoded pair is a success holding the pair.
template <class KeyPair>
Result<std::optional<KeyPair>> decode_optional_keypair(Result<std::optional<Bytes>> blob) {
  if (!blob) return fail(blob.error());
  if (!*blob) return std::optional<KeyPair>();
  // The first star opens the `Result`, the second the optional; both were checked above.
  auto decoded = decode_keypair<KeyPair>(**blob);
  if (!decoded) return fail(decoded.error());
  return std::optional<KeyPair>(std::move(*decoded));
}

// Shared by both kinds of key pair. Interning must come first, because the insert finds the
// address id by lookup and does not add the address. If the insert then fails, the interned
// address stays unless the caller rolls back.
template <class KeyPair>
Result<void> keypair_create(Connection& connection, KeyPair keypair, std::int64_t roles, std::int64_t created_at) {
  if (auto interned = address_create(connection, keypair.public_key); !interned) return interned;
  const Bytes stored = keypair::encode_stored_keypair(keypair.public_key, keypair.secret_key);
  return run_write(connection, keypair_insert, keypair.public_key, roles, created_at, stored);
}

// Serves both the signing and the exchange lookup. It does not filter on roles, so nothing in it
// tells the two kinds apart.
constexpr std::string_view keypair_by_address_sql =
    "SELECT keypairs.keypair FROM keypairs INNER JOIN addresses ON addresses.id = keypairs.address "
    "WHERE addresses.address = ?1 LIMIT 1;";

}  // namespace

// OR IGNORE turns an insert that a uniqueness constraint would refuse into a quiet no-op, which
// lets other functions here intern an address without asking whether it is already known.
Result<void> address_create(Connection& connection, ByteView address) {
  return run_write(connection, "INSERT OR IGNORE INTO addresses (address) VALUES (?1);", address);
}

Result<void> keypair_signing_create(Connection& connection, keypair::SigningKeyPair keypair, std::int64_t roles,
                                    std::int64_t created_at) {
  return keypair_create(connection, std::move(keypair), roles, created_at);
}

Result<void> keypair_exchange_create(Connection& connection, keypair::ExchangeKeyPair keypair, std::int64_t roles,
                                     std::int64_t created_at) {
  return keypair_create(connection, std::move(keypair), roles, created_at);
}

// Replaces the whole set of role bits and does not add to it: a pair with roles 1 updated with 4
// ends with 4, not 5. To add a role, pass the old bits along with the new one. An address without
// a key pair matches no row.
Result<void> keypair_roles_update(Connection& connection, ByteView address, std::int64_t roles) {
  return run_write(connection, "UPDATE keypairs SET roles = ?1 WHERE address = " VUMO_STORAGE_ADDRESS_ID("?2") ";",
                   roles, address);
}

// Interns neither address, so the identity and the key pair should be created first. The two
// addresses have the same type, and swapping them would compile and link them the wrong way round.
Result<void> keypair_association_create(Connection& connection, ByteView identity_address, ByteView keypair_address,
                                        std::int64_t sequence) {
  return run_write(connection,
                   "INSERT INTO keypair_associations (identity_address, keypair_address, sequence) VALUES ("
                   VUMO_STORAGE_ADDRESS_ID("?1") ", " VUMO_STORAGE_ADDRESS_ID("?2") ", ?3);",
                   identity_address, keypair_address, sequence);
}

Result<void> identity_create(Connection& connection, ByteView identity_address, std::int64_t time) {
  if (auto interned = address_create(connection, identity_address); !interned) return interned;
  // Both times start out equal. Where the row is ignored because the identity already exists, its
  // stored times stay as they are; moving `synced_at` forward takes `identity_synced_at_update`.
  return run_write(connection,
                   "INSERT OR IGNORE INTO identities (address, status, discovered_at, synced_at) VALUES ("
                   VUMO_STORAGE_ADDRESS_ID("?1") ", ?2, ?3, ?4);",
                   identity_address, std::int64_t{0}, time, time);
}

Result<void> identity_synced_at_update(Connection& connection, ByteView identity_address, std::int64_t time) {
  return run_write(connection,
                   "UPDATE identities SET synced_at = ?1 WHERE address = " VUMO_STORAGE_ADDRESS_ID("?2") ";", time,
                   identity_address);
}

Result<void> identity_operation_create(Connection& connection, ByteView identity_address, std::uint32_t sequence,
                                       ByteView operation) {
  if (auto interned = address_create(connection, identity_address); !interned) return interned;
  // A plain INSERT, unlike the one for identities, so an operation that breaks a constraint is
  // reported as an error and not skipped. The sequence is widened from 32 unsigned bits to 64
  // signed, so even 4294967295 is stored as a positive number and sorts correctly when read back.
  return run_write(connection,
                   "INSERT INTO identity_operations (address, sequence, operation) VALUES ("
                   VUMO_STORAGE_ADDRESS_ID("?1") ", ?2, ?3);",
                   identity_address, std::int64_t{sequence}, operation);
}

// A pair matches when it has all bits of the mask, whatever others it has: mask 6 finds roles 7 (7
// & 6 = 6) but not roles 4 (4 & 6 = 4). A mask of 0 matches any roles value. The mask is the sole
// filter, so it must be one that selects signing pairs.
Result<std::vector<keypair::SigningKeyPair>> keypair_signing_by_roles(Connection& connection, std::int64_t role_mask) {
  return decode_keypairs<keypair::SigningKeyPair>(
      run_read(connection,
               "SELECT keypairs.keypair FROM keypairs INNER JOIN addresses ON addresses.id = keypairs.address "
               "WHERE (keypairs.roles & ?1) = ?1;",
               detail::read_blob_list, role_mask));
}

Result<std::optional<keypair::SigningKeyPair>> keypair_signing_by_address(Connection& connection, ByteView address) {
  return decode_optional_keypair<keypair::SigningKeyPair>(
      run_read(connection, keypair_by_address_sql, detail::read_optional_blob, address));
}

Result<std::optional<keypair::ExchangeKeyPair>> keypair_exchange_by_address(Connection& connection,
                                                                            ByteView address) {
  return decode_optional_keypair<keypair::ExchangeKeyPair>(
      run_read(connection, keypair_by_address_sql, detail::read_optional_blob, address));
}

// The roles are not a parameter: ?2 is always `assertion_role`. A pair that is stored under the
// address but lacks those bits is reported as absent, the same as an unknown address.
Result<std::optional<keypair::SigningKeyPair>> keypair_by_address_roles(Connection& connection, ByteView address) {
  return decode_optional_keypair<keypair::SigningKeyPair>(
      run_read(connection,
               "SELECT keypairs.keypair FROM keypairs INNER JOIN addresses ON addresses.id = keypairs.address "
               "WHERE addresses.address = ?1 AND (keypairs.roles & ?2) = ?2 LIMIT 1;",
               detail::read_optional_blob, address, assertion_role));
}

Result<std::vector<keypair::SigningKeyPair>> keypair_signing_by_identity_roles(Connection& connection,
                                                                               ByteView identity_address) {
  // The level is checked first so that the hex text is not built when debug logging is off.
  if (log::enabled(log::Level::Debug)) {
    log::write(log::Level::Debug, "vumo_sdk::storage::query", "address: " + encoding::hex_encode(identity_address));
  }
  // The inner join on `identities` means an association is not enough: the identity needs its own
  // row, as `identity_create` writes it, or its key pairs are not found.
  return decode_keypairs<keypair::SigningKeyPair>(
      run_read(connection,
               "SELECT keypairs.keypair FROM keypair_associations "
               "INNER JOIN keypairs ON keypairs.address = keypair_associations.keypair_address "
               "INNER JOIN identities ON identities.address = keypair_associations.identity_address "
               "INNER JOIN addresses ON addresses.id = identities.address "
               "WHERE addresses.address = ?1 AND (keypairs.roles & ?2) = ?2;",
               detail::read_blob_list, identity_address, assertion_role));
}

// The table `addresses` is joined twice under two names, once to match the key pair's address and
// once to turn the identity id back into bytes.
Result<std::vector<Bytes>> keypair_association_identities(Connection& connection, ByteView keypair_address) {
  return run_read(connection,
                  "SELECT identity.address FROM keypair_associations "
                  "INNER JOIN addresses AS identity ON identity.id = keypair_associations.identity_address "
                  "INNER JOIN addresses AS keypair ON keypair.id = keypair_associations.keypair_address "
                  "WHERE keypair.address = ?1;",
                  detail::read_blob_list, keypair_address);
}

Result<std::vector<Bytes>> keypair_public_keys_associated_with(Connection& connection, ByteView identity_address,
                                                               std::int64_t roles) {
  if (log::enabled(log::Level::Debug)) {
    log::write(log::Level::Debug, "vumo_sdk::storage::query", "address: " + encoding::hex_encode(identity_address));
  }
  // Same joins as `keypair_signing_by_identity_roles`, but the caller chooses the roles, and 0
  // lets through the associated pairs whatever their roles.
  auto blobs = run_read(connection,
                        "SELECT k1.keypair, k1.roles FROM keypair_associations\n"
                        "        JOIN keypairs k1 ON\n"
                        "            k1.address = keypair_associations.keypair_address\n"
                        "        JOIN identities i1 ON\n"
                        "            i1.address = keypair_associations.identity_address\n"
                        "        JOIN addresses a1 ON\n"
                        "            i1.address = a1.id\n"
                        "        WHERE a1.address = ?1 AND (k1.roles & ?2) == ?2;",
                        detail::read_blob_list, identity_address, roles);
  if (!blobs) return fail(blobs.error());
  std::vector<Bytes> public_keys;
  public_keys.reserve(blobs->size());
  for (const Bytes& blob : *blobs) {
    auto parts = keypair::decode_stored_keypair(blob);
    if (!parts) return fail(parts.error());
    // The public key is taken from the decoded blob and moved out; the secret half is left behind
    // in `parts`, which ends with this iteration.
    public_keys.push_back(std::move(parts->first));
  }
  return public_keys;
}

// The joins give one row per association, so DISTINCT is what keeps an identity with three key
// pairs from being listed three times. An identity with no associated key pair does not appear.
Result<std::vector<Bytes>> identity_addresses_with_keys(Connection& connection) {
  return run_read(connection,
                  "SELECT DISTINCT a1.address FROM keypair_associations\n"
                  "        JOIN keypairs k1 ON\n"
                  "            k1.address = keypair_associations.keypair_address\n"
                  "        JOIN identities i1 ON\n"
                  "            i1.address = keypair_associations.identity_address\n"
                  "        JOIN addresses a1 ON\n"
                  "            i1.address = a1.id\n"
                  "        JOIN addresses a2 ON\n"
                  "            k1.address = a2.id;",
                  detail::read_blob_list);
}

Result<std::optional<std::int64_t>> identity_synced_at(Connection& connection, ByteView identity_address) {
  return run_read(connection,
                  "SELECT identities.synced_at FROM identities INNER JOIN addresses ON addresses.id = identities.address "
                  "WHERE addresses.address = ?1 LIMIT 1;",
                  detail::read_optional_integer, identity_address);
}

// The order is part of the result: operations stored with sequences 2, 0, 1 come back as 0, 1, 2,
// so a caller can go through them from the first on.
Result<std::vector<Bytes>> identity_operations_by_address(Connection& connection, ByteView identity_address) {
  return run_read(connection,
                  "SELECT identity_operations.operation FROM identity_operations "
                  "INNER JOIN addresses ON addresses.id = identity_operations.address "
                  "WHERE addresses.address = ?1 ORDER BY identity_operations.sequence ASC;",
                  detail::read_blob_list, identity_address);
}

// The three addresses are looked up, not interned, and one the store lacks becomes NULL in the
// insert. They bind by position as from, to and for; since they share a type, a mix-up would go
// unnoticed by the compiler.
Result<void> token_create(Connection& connection, ByteView from_address, ByteView to_address, ByteView for_address,
                          token::TokenKind kind, ByteView token) {
  return run_write(connection,
                   "INSERT INTO tokens (from_address, to_address, for_address, kind, token)\n"
                   "VALUES(\n"
                   "(SELECT id FROM addresses WHERE address=?1 LIMIT 1),\n"
                   "(SELECT id FROM addresses WHERE address=?2 LIMIT 1),\n"
                   "(SELECT id FROM addresses WHERE address=?3 LIMIT 1),\n"
                   "?4,\n"
                   "?5\n"
                   ");",
                   from_address, to_address, for_address, static_cast<std::int64_t>(kind), token);
}

// Matches on `for_address` alone; the sender and receiver play no part, so tokens of this kind
// from different senders come back together. The kind is cast to the same integer type that
// `token_create` stores, and both casts must stay alike.
Result<std::vector<Bytes>> token_by_address_and_kind(Connection& connection, ByteView address, token::TokenKind kind) {
  return run_read(connection,
                  "SELECT tokens.token FROM tokens INNER JOIN addresses ON addresses.id = tokens.for_address "
                  "WHERE addresses.address = ?1 AND tokens.kind = ?2;",
                  detail::read_blob_list, address, static_cast<std::int64_t>(kind));
}

}  // namespace vumo::core::storage::query
