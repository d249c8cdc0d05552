/*
 * Turns the failure of an operation into a warning, passing over success, and reads the network
 * time in seconds that operations stamp.
 */
#include "account/operation.hpp"

#include <string>

#include "log/log.hpp"
#include "time/ntp.hpp"

namespace vumo::core::account {

void log_operation_error(Result<void> result) {
  if (result) return;
  log::write(log::Level::Warn, "vumo_sdk::account::account", "failed to execute operation: " + result.error().text());
}

namespace operation {

std::int64_t network_now_seconds() { return time::ntp::network_now_unix_seconds(); }

}  // namespace operation

}  // namespace vumo::core::account
