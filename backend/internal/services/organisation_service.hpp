#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/notifications/service.hpp"
#include "internal/services/background_tasks.hpp"
#include "internal/services/errors.hpp"
#include "internal/services/workflows.hpp"

namespace zub::services {

// The single organisation the console administers: the newest stored one.
class OrganisationService {
 public:
  OrganisationService(std::shared_ptr<repositories::OrganisationRepository> orgRepo,
                      std::shared_ptr<repositories::SetupRepository> setupRepo,
                      std::shared_ptr<WorkflowInterface> workflow, std::shared_ptr<IntroductionSender> vumoClient,
                      std::shared_ptr<notifications::Service> notificationSvc);

  Result<models::Organisation> GetSingleOrganisation(const auth::Context& context);
  Result<bool> OrganisationExists(const auth::Context& context);
  Result<bool> HasProductionOrganisation(const auth::Context& context);
  Result<std::vector<models::App>> GetAllApps(const auth::Context& context);
  // Answers with the new organisation at once; its setup runs in the background (a sandbox
  // organisation completes there at once, any other goes through the setup workflow).
  Result<models::Organisation> CreateOrganisation(const auth::Context& context, const std::string& name,
                                                  const std::string& image, const std::string& environment);

  // Waits for the background setups started so far (tests; the console never waits).
  void WaitForBackgroundTasks() { tasks_.Wait(); }

 private:
  void startSetupWorkflow(const auth::Context& context, const models::Organisation& organisation,
                          const std::string& documentAddress, const std::string& inboxAddress);

  std::shared_ptr<repositories::OrganisationRepository> orgRepo;
  std::shared_ptr<repositories::SetupRepository> setupRepo;
  std::shared_ptr<WorkflowInterface> workflow;
  std::shared_ptr<IntroductionSender> vumoClient;
  std::shared_ptr<notifications::Service> notificationSvc;  // may be absent
  BackgroundTasks tasks_;  // last member: joined before the collaborators above go
};

}  // namespace zub::services
