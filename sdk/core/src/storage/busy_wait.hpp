#pragma once

// Internal to the storage module.

#include <string_view>

#include "error/sdk_error.hpp"
#include "storage/connection.hpp"

namespace vumo::core::storage::detail {

// Executes `sql`, and while the engine answers busy (another connection holds the file
// locked) sleeps 5 ms and tries again, without limit. Busy answers are expected here and
// are not logged; any other failure goes through `check_status`.
Result<void> execute_waiting_while_busy(Connection& connection, std::string_view sql);

}  // namespace vumo::core::storage::detail
