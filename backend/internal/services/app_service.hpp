#pragma once

#include <memory>
#include <string>

#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/notifications/service.hpp"
#include "internal/services/background_tasks.hpp"
#include "internal/services/errors.hpp"
#include "internal/services/workflows.hpp"

namespace zub::services {

// The organisation's applications. A sandbox application (no environment given included) gets
// its identity within the request, and is left "failed" when that fails; any other is set up in
// the background by the setup workflow.
class AppService {
 public:
  AppService(std::shared_ptr<repositories::AppRepository> appRepo,
             std::shared_ptr<repositories::OrganisationRepository> orgRepo,
             std::shared_ptr<repositories::SetupRepository> setupRepo,
             std::shared_ptr<repositories::InboxAddressRepository> inboxAddressRepo,
             std::shared_ptr<WorkflowInterface> workflow, std::shared_ptr<notifications::Service> notificationSvc);

  // ErrNotFound also when the application belongs to another organisation.
  Result<models::App> GetApp(const auth::Context& context, const models::Uuid& orgID, const models::Uuid& appID);
  Result<models::App> CreateApp(const auth::Context& context, const models::Uuid& orgID, const std::string& name,
                                const std::string& environment, const std::string& logo);

  void WaitForBackgroundTasks() { tasks_.Wait(); }

 private:
  Result<void> createSandboxApp(const auth::Context& context, models::App& app, const std::string& documentAddress);
  void startSetupWorkflow(const auth::Context& context, const models::App& app, const std::string& documentAddress);

  std::shared_ptr<repositories::AppRepository> appRepo;
  std::shared_ptr<repositories::OrganisationRepository> orgRepo;
  std::shared_ptr<repositories::SetupRepository> setupRepo;
  std::shared_ptr<repositories::InboxAddressRepository> inboxAddressRepo;
  std::shared_ptr<WorkflowInterface> workflow;
  std::shared_ptr<notifications::Service> notificationSvc;  // held, not used: the workflow announces
  BackgroundTasks tasks_;
};

}  // namespace zub::services
