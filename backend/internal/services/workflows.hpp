#pragma once

// What the console services need of the network side: the organisation setup workflow, the
// first step of an SDK pairing and the introduction the console sends an administrator.
// The network client bridge and the workflows implement these.

#include <string>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/services/errors.hpp"

namespace zub::services {

// The organisation setup workflow.
class WorkflowInterface {
 public:
  virtual ~WorkflowInterface() = default;
  // Checks the record and runs the setup in the background; only the checks fail here.
  virtual Result<void> Start(const auth::Context& context, const models::Setup& setup) = 0;
  // Gives a sandbox application its own self-signed identity and saves it "created" with its
  // developer and document addresses; `app` is updated in place.
  virtual Result<void> CreateSandboxApp(const auth::Context& context, const std::string& developerAddress,
                                        models::App& app) = 0;
};

// A pairing workflow (production or sandbox) as the SDK service starts it: the first step runs
// within the call and updates `sdk` (status and request fields) in place.
class PairingWorkflowStarter {
 public:
  virtual ~PairingWorkflowStarter() = default;
  virtual Result<void> Start(const auth::Context& context, models::SDK& sdk) = 0;
};

// The network client's introduction of the console to an administrator's inbox.
class IntroductionSender {
 public:
  virtual ~IntroductionSender() = default;
  // `recipientAddress`: 66 lower-case hex characters of a signing public key.
  virtual Result<void> SendIntroduction(const auth::Context& context, const std::string& recipientAddress,
                                        const std::string& environment, const std::string& name) = 0;
};

}  // namespace zub::services
