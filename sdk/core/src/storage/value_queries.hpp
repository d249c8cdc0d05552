#pragma once

// The application's value store (`user_values`) beyond the plain store of `task.hpp`: a store
// whose value may be absent, the expiry of a value, the lookup, the key listing and the
// removal. None begins a transaction: the caller runs them inside its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::storage::query {

// As the plain store; an absent value binds SQL NULL, which the NOT NULL column refuses with
// StorageConstraint, so nothing is stored.
Result<void> user_value_store(Connection& connection, std::string_view key,
                              std::optional<std::span<const std::uint8_t>> value, std::int64_t modified);

// Records `expires` (Unix seconds, also a time in the past) as the expiry of the value stored
// under exactly `key`, created at `now`.
Result<void> user_value_expiry_create(Connection& connection, std::string_view key, std::int64_t now,
                                      std::int64_t expires);

// The value stored under exactly `key` (byte for byte); absent when there is none.
Result<std::optional<std::vector<std::uint8_t>>> user_value_lookup(Connection& connection, std::string_view key);

// The stored keys in byte order: all of them without a prefix, else those the engine's LIKE
// matches as `prefix` followed by anything (ASCII case ignored, `%` and `_` in the prefix act
// as wildcards). Text that is not UTF-8 gives StorageTextUtf8Invalid.
Result<std::vector<std::string>> user_value_keys(Connection& connection, std::optional<std::string_view> prefix);

// Deletes the value stored under exactly `key`; none stored is no error.
Result<void> user_value_remove(Connection& connection, std::string_view key);

}  // namespace vumo::core::storage::query
