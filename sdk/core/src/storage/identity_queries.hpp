#pragma once

// Queries on addresses, the account's key pairs, their identities, fetched identity
// documents and stored tokens. None begins a transaction: the caller runs them inside its own.
//
// Addresses are interned: a row names an address through the id of its `addresses` row. A
// writer interns with `address_create` first (in the same transaction); a writer that does not
// intern fails with `StorageConstraint` when its address was never interned.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"
#include "storage/connection.hpp"
#include "token/token.hpp"

namespace vumo::core::storage {

// The assertion role: the only mask the identity key queries use.
inline constexpr std::int64_t assertion_role = 2;

namespace query {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An address already present is left as it is.
Result<void> address_create(Connection& connection, ByteView address);

// Interns the public key and stores the key pair in its stored form. A second key pair with
// the same public key fails with `StorageConstraint`.
Result<void> keypair_signing_create(Connection& connection, keypair::SigningKeyPair keypair, std::int64_t roles,
                                    std::int64_t created_at);
Result<void> keypair_exchange_create(Connection& connection, keypair::ExchangeKeyPair keypair, std::int64_t roles,
                                     std::int64_t created_at);
// No such key pair is no error.
Result<void> keypair_roles_update(Connection& connection, ByteView address, std::int64_t roles);
// Neither address is interned here.
Result<void> keypair_association_create(Connection& connection, ByteView identity_address, ByteView keypair_address,
                                        std::int64_t sequence);
// An identity already present keeps its first times.
Result<void> identity_create(Connection& connection, ByteView identity_address, std::int64_t time);
Result<void> identity_synced_at_update(Connection& connection, ByteView identity_address, std::int64_t time);
Result<void> identity_operation_create(Connection& connection, ByteView identity_address, std::uint32_t sequence,
                                       ByteView operation);

// Every signing key pair whose roles contain every bit of `role_mask`, in the engine's order.
Result<std::vector<keypair::SigningKeyPair>> keypair_signing_by_roles(Connection& connection, std::int64_t role_mask);
Result<std::optional<keypair::SigningKeyPair>> keypair_signing_by_address(Connection& connection, ByteView address);
Result<std::optional<keypair::ExchangeKeyPair>> keypair_exchange_by_address(Connection& connection,
                                                                            ByteView address);
// The key pair at `address` if it holds the assertion role.
Result<std::optional<keypair::SigningKeyPair>> keypair_by_address_roles(Connection& connection, ByteView address);
// The key pairs associated with a stored identity that hold the assertion role.
Result<std::vector<keypair::SigningKeyPair>> keypair_signing_by_identity_roles(Connection& connection,
                                                                               ByteView identity_address);
Result<std::vector<Bytes>> keypair_association_identities(Connection& connection, ByteView keypair_address);
// The public keys of the stored key pairs associated with the identity at `identity_address`
// (which must have an `identities` row) whose roles hold every bit of `roles`; roles 0 keeps
// every associated key. In the store's order; a NULL key pair is skipped.
Result<std::vector<Bytes>> keypair_public_keys_associated_with(Connection& connection, ByteView identity_address,
                                                               std::int64_t roles);
// The addresses of the identities that have an `identities` row and at least one key pair
// association with a stored key pair, each once, in the store's order.
Result<std::vector<Bytes>> identity_addresses_with_keys(Connection& connection);
Result<std::optional<std::int64_t>> identity_synced_at(Connection& connection, ByteView identity_address);
// Ordered by sequence.
Result<std::vector<Bytes>> identity_operations_by_address(Connection& connection, ByteView identity_address);
// The one writer of stored tokens. The three addresses must already be interned; one that is
// not fails with StorageConstraint and writes nothing.
Result<void> token_create(Connection& connection, ByteView from_address, ByteView to_address, ByteView for_address,
                          token::TokenKind kind, ByteView token);
// Every token stored for `address` (its subject) with `kind`; no ordering.
Result<std::vector<Bytes>> token_by_address_and_kind(Connection& connection, ByteView address, token::TokenKind kind);

}  // namespace query

}  // namespace vumo::core::storage
