#pragma once

// Queries on stored credentials, presentations and the credential exchange log. None begins
// a transaction: the caller runs them inside its own. The lookups hand back the raw JSON
// bytes, which the caller decodes after the transaction has ended.

#include <cstdint>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"

namespace vumo::core::storage::query {

// Stored credentials, column `credential` of each matching row in the engine's order.
Result<std::vector<Bytes>> credential_all(Connection& connection);
Result<std::vector<Bytes>> credential_by_issuer(Connection& connection, ByteView issuer);
Result<std::vector<Bytes>> credential_by_bearer(Connection& connection, ByteView bearer);
// `type_list`: the compact JSON array text that storing wrote; compared whole.
Result<std::vector<Bytes>> credential_by_type(Connection& connection, ByteView type_list);
Result<std::vector<Bytes>> credential_by_hash(Connection& connection, ByteView hash);
// One row per recorded sharing with `with_address` (optionally only credentials of one type
// list), so a credential shared twice comes twice.
Result<std::vector<Bytes>> credential_shared_with(Connection& connection, ByteView with_address);
Result<std::vector<Bytes>> credential_shared_with_by_type(Connection& connection, ByteView with_address,
                                                          ByteView type_list);

Result<std::vector<Bytes>> presentation_all(Connection& connection);
Result<std::vector<Bytes>> presentation_by_holder(Connection& connection, ByteView holder);
Result<std::vector<Bytes>> presentation_by_type(Connection& connection, ByteView type_list);

// A sharing of the stored credential with hash `credential_hash` with an interned address.
// Neither is added here: an address or credential the store lacks fails with
// StorageConstraint and writes nothing.
Result<void> credential_exchange_create(Connection& connection, ByteView with_address, ByteView credential_hash,
                                        std::int64_t shared_at);

struct CredentialExchangeRow {
  Bytes with_address;
  Bytes credential_hash;
  std::int64_t shared_at = 0;
};

Result<std::vector<CredentialExchangeRow>> credential_exchange_all(Connection& connection);
Result<std::vector<CredentialExchangeRow>> credential_exchange_with_address(Connection& connection,
                                                                            ByteView with_address);
Result<std::vector<CredentialExchangeRow>> credential_exchange_of_credential(Connection& connection,
                                                                            ByteView credential_hash);

}  // namespace vumo::core::storage::query
