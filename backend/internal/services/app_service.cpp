/*
 * Looks up and creates an organisation's applications and drives their setup. CreateApp checks the
 * organisation, stores a pending row and then takes one of two paths by environment: a sandbox
 * application gets its identity through createSandboxApp before the call returns, while any other
 * is answered still pending and handed to startSetupWorkflow on a background task. Both paths
 * store a setup record before they call the workflow. Lookups answer with a result that may hold
 * an empty optional, so failure and absence are told apart.
 */
#include "internal/services/app_service.hpp"

#include "internal/logging/logging.hpp"

namespace zub::services {

using logging::Attr;

AppService::AppService(std::shared_ptr<repositories::AppRepository> appRepo,
                       std::shared_ptr<repositories::OrganisationRepository> orgRepo,
                       std::shared_ptr<repositories::SetupRepository> setupRepo,
                       std::shared_ptr<repositories::InboxAddressRepository> inboxAddressRepo,
                       std::shared_ptr<WorkflowInterface> workflow,
                       std::shared_ptr<notifications::Service> notificationSvc)
    : appRepo(std::move(appRepo)),
      orgRepo(std::move(orgRepo)),
      setupRepo(std::move(setupRepo)),
      inboxAddressRepo(std::move(inboxAddressRepo)),
      workflow(std::move(workflow)),
      notificationSvc(std::move(notificationSvc)) {}

Result<models::App> AppService::GetApp(const auth::Context&, const models::Uuid& orgID, const models::Uuid& appID) {
  auto app = appRepo->GetByID(appID);
  if (!app) return Fail(app.error());
  // A missing application and one of another organisation get the same answer, so the caller does
  // not learn that the ID exists elsewhere.
  if (!*app || (*app)->OrganisationID != orgID) return Fail(ErrNotFound());
  return std::move(**app);
}

Result<models::App> AppService::CreateApp(const auth::Context& context, const models::Uuid& orgID,
                                          const std::string& name, const std::string& requestedEnvironment,
                                          const std::string& logo) {
  // No environment is a sandbox application, as it is stored and answered, and it is set up as
  // one: a background run would work in the sandbox with the administrator's production address.
  const std::string environment = requestedEnvironment.empty() ? models::environment::sandbox : requestedEnvironment;
  const auto logger = logging::Default();
  const Attr nameAttr("name", name);
  const Attr environmentAttr("environment", environment);
  const Attr hasLogo("has_logo", !logo.empty());
  const Attr service("service", "app");
  logger->Info("creating new app", {nameAttr, environmentAttr, hasLogo, service});

  auto organisation = orgRepo->GetByID(orgID);
  if (!organisation) {
    logger->Error("failed to get organization", {nameAttr, environmentAttr, hasLogo, service,
                                                 Attr("error", organisation.error().message)});
    return Fail(organisation.error());
  }
  // The lookup itself worked but found no row; nothing has been stored yet, so returning is
  // enough.
  if (!*organisation) {
    logger->Error("organization not found", {nameAttr, environmentAttr, hasLogo, service});
    return Fail(ErrNotFound());
  }

  models::App app;
  app.Name = name;
  app.OrganisationID = (*organisation)->ID;
  app.Status = models::status::pending;
  app.Environment = environment;
  app.Logo = logo;
  // The row is stored before the caller's address is read. Failures up to here leave no
  // application behind; later ones have to go through abandon.
  if (auto created = appRepo->Create(app); !created) {
    logger->Error("failed to create app",
                  {nameAttr, environmentAttr, hasLogo, service, Attr("error", created.error().message)});
    return Fail(created.error());
  }
  logger->Info("app created successfully", {nameAttr, environmentAttr, hasLogo, service, Attr("app_id", app.ID.to_string())});

  // A row that nothing will carry further is shown as failed, not as work in progress.
  const auto abandon = [&](const errors::Error& error) {
    // The caller gets the original error even when marking the row fails; that second failure is
    // only logged.
    if (auto marked = appRepo->UpdateStatus(app.ID, models::status::failed); !marked) {
      logger->Error("failed to update app status",
                    {nameAttr, environmentAttr, hasLogo, service, Attr("error", marked.error().message)});
    }
    return std::unexpected(error);
  };

  // Both paths need this address: the sandbox finds the caller's inbox by it, and the background
  // setup records it as the author.
  auto documentAddress = auth::GetUserAddressFromContext(context);
  if (!documentAddress) {
    logger->Error("failed to get user address from context",
                  {nameAttr, environmentAttr, hasLogo, service, Attr("error", documentAddress.error().text())});
    return abandon(documentAddress.error());
  }

  if (environment == models::environment::sandbox) {
    logger->Info("using simplified synchronous setup for sandbox environment",
                 {nameAttr, environmentAttr, hasLogo, service});
    if (auto created = createSandboxApp(context, app, *documentAddress); !created) {
      logger->Error("failed to create sandbox app",
                    {nameAttr, environmentAttr, hasLogo, service, Attr("error", created.error().text())});
      return abandon(created.error());
    }
    // The object saved is the one createSandboxApp worked on, so its changes reach Update together
    // with the new status. A failed save is only logged, and the application is still returned.
    app.Status = models::status::created;
    if (auto saved = appRepo->Update(app); !saved) {
      logger->Error("failed to update app status",
                    {nameAttr, environmentAttr, hasLogo, service, Attr("error", saved.error().message)});
    }
    return app;
  }

  // The task owns copies of the application and the address, because this call's locals are gone
  // once it returns, and it runs with an empty context instead of the request's. It also holds
  // this, so the service has to outlive it; WaitForBackgroundTasks waits for such tasks.
  tasks_.Go([this, app, address = *documentAddress] { startSetupWorkflow(auth::Context{}, app, address); });
  return app;
}

// Goes from the inbox to the setup record to the identity and stops at the first failure. It does
// not mark the application failed itself: CreateApp does that through abandon. A setup record
// already stored is not removed when the identity fails.
Result<void> AppService::createSandboxApp(const auth::Context& context, models::App& app,
                                          const std::string& documentAddress) {
  const auto logger = logging::Default();
  const Attr appID("app_id", app.ID.to_string());
  const Attr orgID("org_id", app.OrganisationID.to_string());
  const Attr service("service", "app");
  const Attr function("function", "createSandboxApp");
  logger->Info("creating sandbox app synchronously", {appID, orgID, service, function});

  auto inbox = inboxAddressRepo->GetByDocumentAddress(documentAddress);
  if (!inbox) {
    logger->Error("failed to get inbox address", {appID, orgID, service, function, Attr("error", inbox.error().message)});
    return Fail(inbox.error());
  }
  if (!*inbox) {
    logger->Error("no inbox address found for user", {appID, orgID, service, function, Attr("user_address", documentAddress)});
    return Fail(errors::Error("no inbox address found for user"));
  }

  // Documents the creation; no run is started for it.
  models::Setup setup;
  setup.AuthorEmail = "todo";
  // The author is the inbox's sandbox address, not the address the inbox was found by. Status is
  // not set here, unlike in startSetupWorkflow.
  setup.AuthorAddress = (*inbox)->SandboxDocumentAddress;
  setup.AppID = app.ID;
  setup.OrgID = app.OrganisationID;
  setup.Environment = app.Environment;
  if (auto created = setupRepo->Create(setup); !created) {
    logger->Error("failed to create setup record", {appID, orgID, service, function, Attr("error", created.error().message)});
    return Fail(created.error());
  }

  // The workflow receives the caller's own app object; the document address logged below and the
  // row CreateApp saves afterwards are read from it.
  if (auto created = workflow->CreateSandboxApp(context, (*inbox)->SandboxDocumentAddress, app); !created) {
    logger->Error("failed to create sandbox app identity",
                  {appID, orgID, service, function, Attr("error", created.error().text())});
    return created;
  }
  logger->Info("sandbox app created successfully",
               {appID, orgID, service, function, Attr("document_address", app.DocumentAddress)});
  return {};
}

// Runs without a caller to answer, so each failure ends in the log. The application's own status
// is not changed here.
void AppService::startSetupWorkflow(const auth::Context& context, const models::App& app,
                                    const std::string& documentAddress) {
  const auto logger = logging::Default();
  const Attr appID("app_id", app.ID.to_string());
  const Attr orgID("org_id", app.OrganisationID.to_string());
  const Attr service("service", "app");
  const Attr function("function", "startSetupWorkflow");
  logger->Info("starting setup workflow for app creation", {appID, orgID, service, function});

  models::Setup setup;
  setup.AuthorEmail = "todo";
  setup.AuthorAddress = documentAddress;
  setup.Status = models::status::pending;
  setup.AppID = app.ID;
  setup.OrgID = app.OrganisationID;
  setup.Environment = app.Environment;
  // The record has to be stored first: its ID is logged below and the workflow is started with it.
  if (auto created = setupRepo->Create(setup); !created) {
    logger->Error("failed to create setup", {appID, orgID, service, function, Attr("author_address", documentAddress),
                                             Attr("error", created.error().message)});
    return;
  }
  const Attr setupID("setup_id", setup.ID.to_string());
  logger->Info("setup created, starting workflow", {appID, orgID, service, function, setupID});
  if (auto started = workflow->Start(context, setup); !started) {
    logger->Error("failed to start workflow", {appID, orgID, service, function, setupID, Attr("error", started.error().text())});
  } else {
    logger->Info("workflow started successfully", {appID, orgID, service, function, setupID});
  }
}

}  // namespace zub::services
