/*
 * Accepts a setup request, stores what it describes and leaves the rest to a workflow in the
 * background. InitiateSetup settles the organisation first, then the optional application, and
 * writes the setup record last because it refers to the IDs of both. The caller gets the setup ID
 * at once and can follow progress through GetSetupStatus, while processSetup reads the record
 * again on the background task.
 */
#include "internal/services/setup_service.hpp"

#include "internal/logging/logging.hpp"

namespace zub::services {

SetupService::SetupService(std::shared_ptr<repositories::SetupRepository> setupRepo,
                           std::shared_ptr<repositories::OrganisationRepository> orgRepo,
                           std::shared_ptr<repositories::AppRepository> appRepo,
                           std::shared_ptr<interfaces::UserRepository> userRepo,
                           std::shared_ptr<WorkflowInterface> workflow)
    : setupRepo(std::move(setupRepo)),
      orgRepo(std::move(orgRepo)),
      appRepo(std::move(appRepo)),
      userRepo(std::move(userRepo)),
      workflow(std::move(workflow)) {}

Result<dto::SetupResponse> SetupService::InitiateSetup(const auth::Context& context, const dto::SetupRequest& request) {
  // Resolved first, so a context without a user address fails before anything is written.
  auto documentAddress = auth::GetUserAddressFromContext(context);
  if (!documentAddress) return std::unexpected(documentAddress.error());

  models::Setup setup;
  setup.AuthorEmail = request.AuthorEmail;
  setup.AuthorAddress = *documentAddress;
  setup.Status = models::status::pending;

  models::Organisation organisation;
  // A missing OrgID and an all-zero one both mean "create a new organisation".
  if (!request.OrgID || request.OrgID->is_nil()) {
    // A second organisation would silently become "the" organisation (the newest wins).
    auto existing = orgRepo->List();
    if (!existing) return Fail(existing.error());
    if (!existing->empty()) return Fail(ErrOrganisationExists());
    organisation.Name = request.OrgName;
    organisation.Status = models::status::pending;
    if (auto created = orgRepo->Create(organisation); !created) return Fail(created.error());
  } else {
    auto found = orgRepo->GetByID(*request.OrgID);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(ErrNotFound());
    organisation = std::move(**found);
  }
  setup.OrgID = organisation.ID;

  if (!request.AppName.empty()) {
    models::App app;
    app.Name = request.AppName;
    app.OrganisationID = organisation.ID;
    app.Status = models::status::pending;
    if (auto created = appRepo->Create(app); !created) return Fail(created.error());
    setup.AppID = app.ID;
  }

  if (auto created = setupRepo->Create(setup); !created) return Fail(created.error());

  // The task can outlive this call, so it copies the ID and gets a fresh context instead of
  // referring to the request's. Its errors can no longer reach the caller and are logged instead.
  tasks_.Go([this, id = setup.ID] {
    if (auto processed = processSetup(auth::Context{}, id); !processed) {
      logging::Default()->Error("failed to process setup",
                                {logging::Attr("setup_id", id.to_string()), logging::Attr("error", processed.error().text())});
    }
  });
  // The status comes from the local record, so it reads "pending" even if the background task has
  // already moved the stored one on.
  return dto::SetupResponse{setup.ID.to_string(), setup.Status};
}

Result<void> SetupService::processSetup(const auth::Context& context, const models::Uuid& setupID) {
  auto setup = setupRepo->GetByID(setupID);
  if (!setup) return Fail(setup.error());
  if (!*setup) return Fail(errors::Error("setup not found: " + setupID.to_string()));
  // Marked before the workflow starts, so GetSetupStatus can show that work has begun.
  if (auto updated = setupRepo->UpdateStatus(setupID, models::status::processing, ""); !updated) {
    return Fail(updated.error());
  }
  // The record as read: the workflow sees "pending" and takes it from there.
  return workflow->Start(context, **setup);
}

Result<dto::SetupResponse> SetupService::GetSetupStatus(const auth::Context&, const models::Uuid& id) {
  auto setup = setupRepo->GetByID(id);
  if (!setup) return Fail(setup.error());
  if (!*setup) return Fail(ErrNotFound());
  return dto::SetupResponse{(*setup)->ID.to_string(), (*setup)->Status};
}

}  // namespace zub::services
