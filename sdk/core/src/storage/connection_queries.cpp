/*
 * Records when a key package or a key pair expires, as one `ttls` row written by a single insert.
 * A subquery inside the insert turns the caller's bytes into the entity's row id, so the entity
 * has to be stored before its expiry.
 */
#include "storage/connection_queries.hpp"

#include "storage/query_support.hpp"

namespace vumo::core::storage::query {

Result<void> ttl_create_for_key_package(Connection& connection, std::span<const std::uint8_t> hash_reference,
                                        std::int64_t created, std::int64_t expires) {
  return detail::run_write(connection,
                           "INSERT INTO ttls (entity_id, entity_type, created, expires) VALUES ("
                           "(SELECT id FROM mls_key_packages WHERE hash_ref=?1 LIMIT 1), ?2, ?3, ?4);",
                           hash_reference, ttl_entity_key_package, created, expires);
}

Result<void> ttl_create_for_keypair(Connection& connection, std::span<const std::uint8_t> address,
                                    std::int64_t created, std::int64_t expires) {
  // `keypairs.address` holds the id of an `addresses` row, not the key bytes, hence the join to
  // match the public key.
  return detail::run_write(connection,
                           "INSERT INTO ttls (entity_id, entity_type, created, expires) VALUES ("
                           "(SELECT keypairs.id FROM keypairs JOIN addresses a1 ON a1.id = keypairs.address "
                           "WHERE a1.address=?1 LIMIT 1), ?2, ?3, ?4);",
                           address, ttl_entity_keypair, created, expires);
}

}  // namespace vumo::core::storage::query
