#pragma once

// Workflows and introductions for routes that take no network step: any step that were taken
// fails visibly, as with the network unreachable.

#include <string>

#include "internal/services/errors.hpp"
#include "internal/services/workflows.hpp"

namespace test_support {

class NoNetwork final : public zub::services::WorkflowInterface, public zub::services::IntroductionSender {
 public:
  zub::services::Result<void> Start(const zub::auth::Context&, const zub::models::Setup&) override {
    return zub::services::Fail(zub::services::ErrNetworkUnavailable());
  }
  zub::services::Result<void> CreateSandboxApp(const zub::auth::Context&, const std::string&,
                                               zub::models::App&) override {
    return zub::services::Fail(zub::services::ErrNetworkUnavailable());
  }
  zub::services::Result<void> SendIntroduction(const zub::auth::Context&, const std::string&, const std::string&,
                                               const std::string&) override {
    return zub::services::Fail(zub::services::ErrNetworkUnavailable());
  }
};

}  // namespace test_support
