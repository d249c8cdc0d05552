/*
 * Looks up the stored organisation and creates new ones, finishing their setup on a background
 * thread. The queries all start from the repository's list. CreateOrganisation stores the record,
 * takes what it needs from the session, hands copies to a task and answers. The task stores a
 * setup, then either starts the workflow or, for a sandbox, marks everything complete itself,
 * notifies and sends the introduction. By then the caller has its answer, so failures in the task
 * are only logged.
 */
#include "internal/services/organisation_service.hpp"

#include "internal/logging/logging.hpp"

namespace zub::services {

using logging::Attr;

// Only notificationSvc may be null; the other four are dereferenced without a check when they are
// used. Inside each initialiser's parentheses the name means the parameter, outside them the
// member.
OrganisationService::OrganisationService(std::shared_ptr<repositories::OrganisationRepository> orgRepo,
                                         std::shared_ptr<repositories::SetupRepository> setupRepo,
                                         std::shared_ptr<WorkflowInterface> workflow,
                                         std::shared_ptr<IntroductionSender> vumoClient,
                                         std::shared_ptr<notifications::Service> notificationSvc)
    : orgRepo(std::move(orgRepo)),
      setupRepo(std::move(setupRepo)),
      workflow(std::move(workflow)),
      vumoClient(std::move(vumoClient)),
      notificationSvc(std::move(notificationSvc)) {}

Result<models::Organisation> OrganisationService::GetSingleOrganisation(const auth::Context&) {
  auto organisations = orgRepo->List();
  if (!organisations) return Fail(organisations.error());
  if (organisations->empty()) return Fail(ErrNotFound());
  // Takes the first entry, so which organisation counts as the single one rests on the order in
  // which List returns them. Moving it out is fine because the list is local.
  return std::move(organisations->front());
}

// An empty list is a plain false here, where GetSingleOrganisation reports ErrNotFound; a
// repository failure stays an error, so it can't be mistaken for "none exists".
Result<bool> OrganisationService::OrganisationExists(const auth::Context&) {
  auto organisations = orgRepo->List();
  if (!organisations) return Fail(organisations.error());
  return !organisations->empty();
}

// Looks through the whole list, not just the first entry: with a sandbox organisation first and a
// production one second, the answer is true.
Result<bool> OrganisationService::HasProductionOrganisation(const auth::Context&) {
  auto organisations = orgRepo->List();
  if (!organisations) return Fail(organisations.error());
  for (const auto& organisation : *organisations) {
    if (organisation.Environment == models::environment::production) return true;
  }
  return false;
}

Result<std::vector<models::App>> OrganisationService::GetAllApps(const auth::Context& context) {
  auto organisation = GetSingleOrganisation(context);
  // The error is already a service error, ErrNotFound included, so it is passed on as it is; Fail
  // is for turning repository errors into service ones.
  if (!organisation) return std::unexpected(organisation.error());
  auto withApps = orgRepo->GetWithApps(organisation->ID);
  if (!withApps) return Fail(withApps.error());
  // Two separate outcomes: the outer result failing means the query failed, while an empty inner
  // value means the organisation was not there when its apps were loaded.
  if (!*withApps) return Fail(ErrNotFound());
  return std::move((*withApps)->Apps);
}

Result<models::Organisation> OrganisationService::CreateOrganisation(const auth::Context& context,
                                                                     const std::string& name, const std::string& image,
                                                                     const std::string& environment) {
  const auto logger = logging::Default();
  const Attr service("service", "organisation");
  const Attr function("function", "CreateOrganisation");
  logger->Info("creating new organisation", {service, function});

  models::Organisation organisation;
  organisation.Name = name;
  organisation.Image = image;
  organisation.Environment = environment;
  // The ID is not set here; it is read from this same object only after Create has succeeded, for
  // the log, the task's copy and the answer.
  if (auto created = orgRepo->Create(organisation); !created) {
    logger->Error("failed to create organisation", {service, function, Attr("error", created.error().message)});
    return Fail(created.error());
  }
  logger->Info("organisation created successfully", {service, function, Attr("org_id", organisation.ID.to_string())});

  auto documentAddress = auth::GetUserAddressFromContext(context);
  if (!documentAddress) {
    logger->Error("failed to get user address from context",
                  {service, function, Attr("error", documentAddress.error().text())});
    return std::unexpected(documentAddress.error());
  }

  // The session carries the administrator's inbox address as `res`.
  const auto claims = auth::ClaimsFromContext(context);
  logging::Print("Session claims: " + claims->dump());
  std::string inboxAddress;
  // The type is tested because get<std::string> throws on any other JSON type. A missing or
  // non-string `res` leaves the inbox address empty and creation goes on.
  if (const auto res = claims->find("res"); res != claims->end() && res->is_string()) {
    inboxAddress = res->get<std::string>();
  }

  // The task gets its own copies and a fresh context: a client that goes away cancels nothing.
  tasks_.Go([this, organisation, address = *documentAddress, inboxAddress] {
    // The fresh context carries none of the session's claims, which is why both addresses are read
    // beforehand and passed as strings.
    startSetupWorkflow(auth::Context{}, organisation, address, inboxAddress);
  });
  return organisation;
}

void OrganisationService::startSetupWorkflow(const auth::Context& context, const models::Organisation& organisation,
                                             const std::string& documentAddress, const std::string& inboxAddress) {
  const auto logger = logging::Default();
  const Attr orgID("org_id", organisation.ID.to_string());
  const Attr service("service", "organisation");
  const Attr function("function", "startSetupWorkflow");
  logger->Info("starting setup workflow", {orgID, service, function});

  models::Setup setup;
  setup.AuthorEmail = "todo";
  setup.AuthorAddress = documentAddress;
  setup.OrgID = organisation.ID;
  setup.Environment = organisation.Environment;
  // Stored before the environment is looked at, so both paths have a setup to work on. Without one
  // nothing further runs, and the organisation stays stored.
  if (auto created = setupRepo->Create(setup); !created) {
    logger->Error("failed to create setup", {orgID, service, function, Attr("author_address", documentAddress),
                                             Attr("error", created.error().message)});
    return;
  }
  const Attr setupID("setup_id", setup.ID.to_string());
  logger->Info("setup created", {orgID, service, function, setupID});

  // Every value except sandbox takes this path, production and unrecognised names alike, since the
  // environment is not checked on creation. Success here means only that Start returned without an
  // error; the sandbox steps below are skipped either way.
  if (organisation.Environment != models::environment::sandbox) {
    logger->Info("starting workflow", {orgID, service, function, setupID});
    if (auto started = workflow->Start(context, setup); !started) {
      logger->Error("failed to start workflow", {orgID, service, function, setupID, Attr("error", started.error().text())});
    } else {
      logger->Info("workflow started successfully", {orgID, service, function, setupID});
    }
    return;
  }

  logger->Info("sandbox environment detected - skipping workflow and completing setup directly",
               {orgID, service, function, setupID});
  if (auto updated = orgRepo->UpdateStatus(organisation.ID, models::status::created); !updated) {
    logger->Error("failed to update org status after sandbox setup completion",
                  {orgID, service, function, setupID, Attr("error", updated.error().message)});
  }
  // A failure here ends the run before the notifications and the introduction, so no client is
  // told of a completed setup that was not stored as such.
  if (auto updated = setupRepo->UpdateStatus(setup.ID, models::status::completed, ""); !updated) {
    logger->Error("failed to update setup status after sandbox auto-completion",
                  {orgID, service, function, setupID, Attr("error", updated.error().message)});
    return;
  }
  // Without a notification service only the two updates are skipped; the introduction below is
  // still sent.
  if (notificationSvc) {
    logger->Info("sending setup and organization completion notifications", {orgID, service, function, setupID});
    notificationSvc->SendSetupUpdate(setup.ID.to_string(), models::status::completed);
    notificationSvc->SendOrganizationUpdate(organisation.ID.to_string(), models::status::created, organisation.Name);
  } else {
    logger->Warn("notification service is nil, no notifications will be sent", {orgID, service, function, setupID});
  }

  logger->Info("sending introduction message", {orgID, service, function, setupID, Attr("address", inboxAddress),
                                                Attr("environment", organisation.Environment)});
  // Comes last, after the statuses are stored, so a failed introduction is logged and leaves the
  // setup completed.
  if (auto sent = vumoClient->SendIntroduction(context, inboxAddress, models::environment::production, organisation.Name);
      !sent) {
    logger->Error("failed to send introduction message",
                  {orgID, service, function, setupID, Attr("error", sent.error().text())});
  }
}

}  // namespace zub::services
