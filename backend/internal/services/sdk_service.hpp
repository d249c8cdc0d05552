#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/notifications/service.hpp"
#include "internal/services/errors.hpp"
#include "internal/services/workflows.hpp"

namespace zub::services {

// The pairing code as the developer pasted it, reduced to the code itself: banner lines
// holding "PAIRING CODE" and blank lines dropped, the rest trimmed and joined.
std::string CleanPairingCode(std::string_view pasted);

// Developers' SDK instances paired with an application.
class SDKService {
 public:
  SDKService(std::shared_ptr<repositories::SDKRepository> sdkRepo, std::shared_ptr<repositories::AppRepository> appRepo,
             std::shared_ptr<PairingWorkflowStarter> pairingWorkflow,
             std::shared_ptr<PairingWorkflowStarter> sandboxPairingWorkflow,
             std::shared_ptr<notifications::Service> notificationSvc);

  // Stores the SDK record, then runs the first pairing step of the application's environment
  // within the call; the record stays when that step fails.
  Result<models::SDK> CreateSDK(const auth::Context& context, const models::Uuid& appID, const std::string& name,
                                const std::string& code);
  Result<models::SDK> GetSDK(const auth::Context& context, const models::Uuid& id);
  Result<models::SDK> UpdateSDK(const auth::Context& context, const models::Uuid& id, const std::string& name);
  Result<void> DeleteSDK(const auth::Context& context, const models::Uuid& id);
  Result<std::vector<models::SDK>> ListSDKs(const auth::Context& context, const models::Uuid& appID);

 private:
  std::shared_ptr<repositories::SDKRepository> sdkRepo;
  std::shared_ptr<repositories::AppRepository> appRepo;
  std::shared_ptr<PairingWorkflowStarter> pairingWorkflow;         // may be absent
  std::shared_ptr<PairingWorkflowStarter> sandboxPairingWorkflow;  // may be absent
  std::shared_ptr<notifications::Service> notificationSvc;         // held, not used: the workflows announce
};

}  // namespace zub::services
