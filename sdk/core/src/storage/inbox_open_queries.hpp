#pragma once

// Queries of inbox open and of the SDK pairing code: the expiry of an inbox's subscription
// and the stored pairing tasks. None begins a transaction: the caller runs them inside its own.

#include <cstdint>
#include <span>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"
#include "storage/task.hpp"

namespace vumo::core::storage {

// `ttls.entity_type` of a subscription.
inline constexpr std::int64_t subscription_entity_type = 5;

namespace query {

// The expiry of the subscription of `inbox_address` by `subscribing_address` (both interned,
// the subscription stored). A second expiry for the same subscription fails with
// `StorageConstraint`.
Result<void> ttl_create_for_subscription(Connection& connection, std::span<const std::uint8_t> inbox_address,
                                         std::span<const std::uint8_t> subscribing_address, std::int64_t created,
                                         std::int64_t expires);

// Every task of `type` and `visibility` whose flags contain every bit of `flags`, each with
// its parents, in the engine's order. A row that does not decode fails the whole read.
Result<std::vector<Task>> task_by_type_visibility_flags(Connection& connection, std::int64_t type,
                                                        std::int64_t visibility, std::int64_t flags);

// The ids of the tasks `child` waits for.
Result<std::vector<std::int64_t>> task_parents(Connection& connection, std::int64_t child);

}  // namespace query

}  // namespace vumo::core::storage
