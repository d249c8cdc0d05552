#pragma once

// Expiry rows of what a connection negotiation leaves behind: the key package it sent and the
// push exchange key pair. The stored-work pass purges both once `expires` has passed. Neither
// query begins a transaction: the caller runs them inside its own.

#include <cstdint>
#include <span>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::storage {

// `ttls.entity_type` of the two entities written here.
inline constexpr std::int64_t ttl_entity_keypair = 1;
inline constexpr std::int64_t ttl_entity_key_package = 2;

namespace query {

// The key package stored under `hash_reference` (as `mls_key_packages.hash_ref`). No such key
// package, or a second expiry row for it, fails with StorageConstraint.
Result<void> ttl_create_for_key_package(Connection& connection, std::span<const std::uint8_t> hash_reference,
                                        std::int64_t created, std::int64_t expires);
// The key pair whose public key is `address`. No such key pair, or a second expiry row for it,
// fails with StorageConstraint.
Result<void> ttl_create_for_keypair(Connection& connection, std::span<const std::uint8_t> address,
                                    std::int64_t created, std::int64_t expires);

}  // namespace query

}  // namespace vumo::core::storage
