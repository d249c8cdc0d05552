#pragma once

// The store's forward-only migrations. Migration n brings schema version n-1 to n; each runs
// inside the exclusive transaction of `Connection::migrate` and never alters or drops.

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::storage::schema {

// 38 tables and 46 indexes: addresses, credentials, presentations, messaging, identities,
// tokens, expiries and the MLS state tables.
Result<void> migration_1(Connection& connection);
// user_values.
Result<void> migration_2(Connection& connection);
// tasks and task_dependencies.
Result<void> migration_3(Connection& connection);

}  // namespace vumo::core::storage::schema
