/*
 * Stands in for the network steps by refusing each one at once with the same error, without
 * reading its arguments or waiting for anything.
 */
#include "internal/services/workflows.hpp"

namespace zub::services {

const errors::Error& ErrNetworkUnavailable() {
  static const errors::Error error("network unavailable");
  return error;
}

Result<void> NetworkUnavailable::Start(const auth::Context&, const models::Setup&) { return Fail(ErrNetworkUnavailable()); }

// The app is passed by reference but left untouched, so a caller must check the result before
// using it.
Result<void> NetworkUnavailable::CreateSandboxApp(const auth::Context&, const std::string&, models::App&) {
  return Fail(ErrNetworkUnavailable());
}

Result<void> NetworkUnavailable::Start(const auth::Context&, models::SDK&) { return Fail(ErrNetworkUnavailable()); }

Result<void> NetworkUnavailable::SendIntroduction(const auth::Context&, const std::string&, const std::string&,
                                                  const std::string&) {
  return Fail(ErrNetworkUnavailable());
}

}  // namespace zub::services
