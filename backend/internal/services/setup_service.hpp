#pragma once

#include <memory>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/dto/setup.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/interfaces/user_repository.hpp"
#include "internal/services/background_tasks.hpp"
#include "internal/services/errors.hpp"
#include "internal/services/workflows.hpp"

namespace zub::services {

// The generic setup request: organisation (new or existing), optional application, and a
// setup record processed by the setup workflow in the background.
class SetupService {
 public:
  SetupService(std::shared_ptr<repositories::SetupRepository> setupRepo,
               std::shared_ptr<repositories::OrganisationRepository> orgRepo,
               std::shared_ptr<repositories::AppRepository> appRepo, std::shared_ptr<interfaces::UserRepository> userRepo,
               std::shared_ptr<WorkflowInterface> workflow);

  // Without `OrgID` a new organisation is created, unless one exists already
  // (ErrOrganisationExists): the console administers a single organisation.
  Result<dto::SetupResponse> InitiateSetup(const auth::Context& context, const dto::SetupRequest& request);
  Result<dto::SetupResponse> GetSetupStatus(const auth::Context& context, const models::Uuid& id);

  void WaitForBackgroundTasks() { tasks_.Wait(); }

 private:
  Result<void> processSetup(const auth::Context& context, const models::Uuid& setupID);

  std::shared_ptr<repositories::SetupRepository> setupRepo;
  std::shared_ptr<repositories::OrganisationRepository> orgRepo;
  std::shared_ptr<repositories::AppRepository> appRepo;
  std::shared_ptr<interfaces::UserRepository> userRepo;  // held, not used
  std::shared_ptr<WorkflowInterface> workflow;
  BackgroundTasks tasks_;
};

}  // namespace zub::services
