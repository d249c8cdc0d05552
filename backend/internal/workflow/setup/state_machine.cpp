// One event of a setup run: the state handlers, the network actions and the writes and
// announcements that go with each change of state.

#include <string>

#include "internal/workflow/setup/workflow.hpp"

namespace zub::setup {

namespace {

using errors::Error;

// Carries a setup run from pending through the organization's approval, the application's approval
// or both to completed or failed, one event per HandleEvent call. HandleEvent picks a handler by
// Setup.Status, and the handler runs actions and returns either the next state or an error that
// ends the run as failed. Grant actions ask the administrator for a signature and store the
// request's operation hash first; execute actions accept only an answer with that hash and the
// administrator's signature. The steps share the Setup in memory, and its changes are stored
// before a transition is announced. CheckResponder checks an answer's sender against the state the
// run is waiting in.
std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
Error wrap(std::string_view context, const Error& cause) { return Error::Wrap(context, cause); }
// A database error is joined as plain text: the context "failed to update setup status" and the
// message "timeout" give "failed to update setup status: timeout".
Error wrap(std::string_view context, const database::Error& cause) { return Error(std::string(context) + ": " + cause.message); }

// A nil id becomes an empty string, so logs and notifications show no all-zero UUID for an id that
// is not set.
std::string idText(const models::Uuid& id) { return id.is_nil() ? std::string() : id.to_string(); }

// Gives the reason used in rejection errors: the text itself, or the status of an entity response.
// Other data and a null response pointer both give "<nil>".
std::string dataText(const EventData& data) {
  if (const auto* text = std::get_if<std::string>(&data)) return *text;
  if (const auto* const* entity = std::get_if<const vumo::EntityResponse*>(&data); entity && *entity) {
    return (*entity)->GetStatus();
  }
  return "<nil>";
}

// Null means either that the event carries another type or that its pointer is null, so callers
// need a single test. The response still belongs to the event.
const vumo::EntityResponse* entityOf(const EventData& data) {
  const auto* const* entity = std::get_if<const vumo::EntityResponse*>(&data);
  return entity ? *entity : nullptr;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty search text is found at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: with "ab" to "xab", "ab" becomes "xab" and the search goes on at 0 + 3.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// When an application's run has ended failed, nothing else will carry the application further:
// it is marked "failed" and announced, so that no page shows it as work in progress for ever.
// An application created before a later write of the run failed stays created.
void failApplication(const Dependencies& deps, const models::Setup& setup) {
  // A run for an organization alone has no application to mark.
  if (setup.AppID.is_nil() || !deps.AppRepo) return;
  const auto log = vumo::Structured();
  const std::string appId = idText(setup.AppID);
  const auto app = deps.AppRepo->GetByID(setup.AppID);
  // A failed lookup and a missing record are treated alike: without the record there is neither a
  // name nor an organization to announce.
  if (!app || !*app) {
    log->Warn("failed to get app details for notification after failure", {{"app_id", appId}});
    return;
  }
  if ((*app)->Status == models::status::created) return;
  // An application that a refusal has already marked "failed" skips the write but is still
  // announced below. That matters because the refusal path in executeAppOperationAction sends no
  // notification itself.
  if ((*app)->Status != models::status::failed) {
    if (auto marked = deps.AppRepo->UpdateStatus(setup.AppID, models::status::failed); !marked) {
      log->Error("failed to update app status to failed", {{"app_id", appId}, {"error", marked.error().message}});
      // Returns without a notification, so that no page shows a status that was not stored.
      return;
    }
  }
  if (deps.NotificationSvc) {
    deps.NotificationSvc->SendApplicationUpdate(idText((*app)->OrganisationID), appId, models::status::failed,
                                                (*app)->Name);
  }
}

// The answers that carry the administrator's approval; anything else is a refusal.
bool accepted(const std::string& status) { return status == "Ok" || status == "Accepted"; }

}  // namespace

// Runs the handler, saves the fields it changed, then stores and announces the new state. A
// failure in one of these steps goes through failAction and is returned; an event in a finished or
// unknown state is refused without writing anything.
Result<void> StateMachine::HandleEvent(const auth::Context& context, const std::string& event, const EventData& data) {
  const auto log = vumo::Structured();
  // A copy, because the grant actions change Setup.Status while the handler runs. The comparison
  // further down needs the state from before the event.
  const std::string current = Setup.Status;
  log->Info("handling state machine event",
            {{"setup_id", idText(Setup.ID)}, {"current_state", current}, {"event", event}});
  Next next;
  // A late or repeated answer is refused before failAction can be reached, so it cannot turn a
  // completed run into a failed one.
  if (current == kCompleted || current == kFailed) {
    log->Warn("received event for terminal state", {{"setup_id", idText(Setup.ID)}, {"current_state", current}});
    return fail("cannot process events in terminal state: " + current);
  } else if (current == kPending) {
    next = handlePendingState(context, event, data);
  } else if (current == kCreatingOrg) {
    next = handleAwaitingOrgApprovalState(context, event, data);
  } else if (current == kCreatingApp) {
    next = handleAwaitingAppApprovalState(context, event, data);
  } else {
    log->Error("unknown state encountered", {{"setup_id", idText(Setup.ID)}, {"current_state", current}});
    return fail("unknown state: " + current);
  }

  // next.state is not read when an error is set. An unexpected event therefore ends the run as
  // failed, although its handler names the current status as the state.
  if (next.error) {
    log->Error("state handler action failed", {{"setup_id", idText(Setup.ID)},
                                               {"current_state", current},
                                               {"event", event},
                                               {"error", next.error->text()}});
    (void)failAction(context, *next.error);
    // The handler's error is what the caller gets; if failAction could not store it, that has only
    // been logged.
    return std::unexpected(*next.error);
  }

  // Stores the fields the handler changed before the state moves on, so that a run is not marked
  // completed while its other data is unsaved.
  if (auto saved = Deps.SetupRepo->Update(Setup); !saved) {
    log->Error("CRITICAL: failed to persist setup changes after successful action",
               {{"setup_id", idText(Setup.ID)}, {"error", saved.error().message}});
    (void)failAction(context, wrap("failed to persist setup changes", saved.error()));
    return std::unexpected(wrap("failed to persist setup changes", saved.error()));
  }

  // After a grant, Setup.Status already equals next.state, because the recorder stored it.
  // Comparing with the copy taken at the start still sees pending against the waiting state, so
  // the transition is written and announced.
  if (next.state != current) {
    log->Info("state transition attempting",
              {{"setup_id", idText(Setup.ID)}, {"old_state", current}, {"new_state", next.state}});
    if (auto updated = updateSetupStatus(context, next.state, ""); !updated) {
      log->Error("failed to update setup status during transition", {{"setup_id", idText(Setup.ID)},
                                                                     {"target_state", next.state},
                                                                     {"update_error", updated.error().text()}});
      // This can hit a run whose application was already created. The run then ends as failed,
      // while failApplication leaves the application "created".
      const Error failure = wrap("failed to persist state transition to " + next.state, updated.error());
      (void)failAction(context, failure);
      return std::unexpected(failure);
    }
    log->Info("state transition successful and persisted",
              {{"setup_id", idText(Setup.ID)}, {"old_state", current}, {"new_state", next.state}});
  }
  return {};
}

// Sets the status in memory, writes it and announces it only once written. If the write fails the
// old status is put back, so that Setup does not claim a state the repository refused.
Result<void> StateMachine::updateSetupStatus(const auth::Context&, const std::string& status,
                                             const std::string& errorMessage) {
  vumo::Structured()->Info("updating setup status",
                           {{"setup_id", idText(Setup.ID)}, {"status", status}, {"error_msg", errorMessage}});
  const std::string old = Setup.Status;
  Setup.Status = status;
  if (auto written = Deps.SetupRepo->UpdateStatus(Setup.ID, status, errorMessage); !written) {
    Setup.Status = old;
    vumo::Structured()->Error("failed to update setup status in repo",
                              {{"setup_id", idText(Setup.ID)}, {"status", status}, {"error", written.error().message}});
    return std::unexpected(Error(written.error().message));
  }
  if (Deps.NotificationSvc) Deps.NotificationSvc->SendSetupUpdate(idText(Setup.ID), status);
  return {};
}

// Stores the failure with its text first, then announces it, then deals with the application. If
// the first write fails it stops there: the run is not announced as failed and the application is
// left alone.
Result<void> StateMachine::failAction(const auth::Context&, const Error& error) {
  const auto log = vumo::Structured();
  log->Error("workflow failed", {{"setup_id", idText(Setup.ID)},
                                 {"org_id", idText(Setup.OrgID)},
                                 {"app_id", idText(Setup.AppID)},
                                 {"error", error.text()}});
  if (auto written = Deps.SetupRepo->UpdateStatus(Setup.ID, kFailed, error.text()); !written) {
    log->Error("failed to update setup status to failed",
               {{"setup_id", idText(Setup.ID)}, {"error", written.error().message}});
    return std::unexpected(wrap("failed to update setup status", written.error()));
  }
  if (Deps.NotificationSvc) Deps.NotificationSvc->SendSetupUpdate(idText(Setup.ID), kFailed);
  failApplication(Deps, Setup);
  return {};
}

// Only the start event is valid here. An AppID decides before an OrgID: a run with both goes
// straight to the application's grant, and a run with only an OrgID asks for the organization
// first.
StateMachine::Next StateMachine::handlePendingState(const auth::Context& context, const std::string& event,
                                                    const EventData&) {
  const auto log = vumo::Structured();
  if (event != kStartWorkflow) return {Setup.Status, Error("unexpected event in pending state: " + event)};
  if (!Setup.AppID.is_nil()) {
    log->Info("pending state: starting app permission grant due to present AppID",
              {{"setup_id", idText(Setup.ID)}, {"app_id", idText(Setup.AppID)}});
    if (auto granted = grantAppPermissionAction(context); !granted) return {kFailed, granted.error()};
    // Must name the state that the grant's recorder has already stored. A different one here would
    // overwrite it while the administrator's answer is on its way.
    return {kCreatingApp, std::nullopt};
  }
  if (!Setup.OrgID.is_nil()) {
    log->Info("pending state: starting org permission grant due to present OrgID and no AppID",
              {{"setup_id", idText(Setup.ID)}, {"org_id", idText(Setup.OrgID)}});
    if (auto granted = grantOrgPermissionAction(context); !granted) return {kFailed, granted.error()};
    return {kCreatingOrg, std::nullopt};
  }
  // With neither id there is nothing to ask a signature for, so the run ends as failed.
  log->Error("invalid setup record in pending state", {{"setup_id", idText(Setup.ID)}});
  return {kFailed, Error("setup record is invalid: missing both OrgID and AppID")};
}

// An approved organization is executed first. The run then completes if it has no application, or
// sends the application's request and waits for a second answer.
StateMachine::Next StateMachine::handleAwaitingOrgApprovalState(const auth::Context& context, const std::string& event,
                                                                const EventData& data) {
  // Tested before the payload is read as a response, because a rejection may carry plain text,
  // which dataText puts into the error.
  if (event == kApprovalRejected) return {kFailed, Error("organization creation rejected: " + dataText(data))};
  if (event != kOrgApprovalReceived) {
    return {Setup.Status, Error("unexpected event in awaiting org approval state: " + event)};
  }
  const vumo::EntityResponse* entity = entityOf(data);
  // Covers a payload of another type as well as a null pointer; the action below takes a reference
  // and needs a real response.
  if (entity == nullptr) return {kFailed, Error("invalid data type for OrgApprovalReceived event")};
  if (auto executed = executeOrgOperationAction(context, *entity); !executed) return {kFailed, executed.error()};
  if (Setup.AppID.is_nil()) return {kCompleted, std::nullopt};
  // Starts a second request whose id and hash replace the organization's in Setup, so it must come
  // after the organization's answer has been checked and executed.
  if (auto granted = grantAppPermissionAction(context); !granted) return {kFailed, granted.error()};
  return {kCreatingApp, std::nullopt};
}

// The last approval of a run: its only successful way out is completed, once
// executeAppOperationAction has marked the application created.
StateMachine::Next StateMachine::handleAwaitingAppApprovalState(const auth::Context& context, const std::string& event,
                                                                const EventData& data) {
  if (event == kApprovalRejected) return {kFailed, Error("app creation rejected: " + dataText(data))};
  if (event != kAppApprovalReceived) {
    return {Setup.Status, Error("unexpected event in awaiting app approval state: " + event)};
  }
  const vumo::EntityResponse* entity = entityOf(data);
  if (entity == nullptr) return {kFailed, Error("invalid data type for AppApprovalReceived event")};
  if (auto executed = executeAppOperationAction(context, *entity); !executed) return {kFailed, executed.error()};
  return {kCompleted, std::nullopt};
}

// Organizations are set up in the sandbox environment, so the administrator is looked up there
// under the sandbox form of the address. An address without the production domain comes back
// unchanged, as it does when that domain is empty.
std::string StateMachine::sandboxGrantee() const {
  std::string grantee = Setup.AuthorAddress;
  replaceAll(grantee, Deps.ProductionDomain, Deps.SandboxDomain);
  return grantee;
}

// Tests the status, then that an operation is present, then its signature. With an error,
// `declined` tells the two kinds apart: true when the answer itself is unacceptable, false when
// the signature could not be checked. On success it stays true and means nothing. The client is
// used without a test, so callers must check it first.
Result<void> StateMachine::checkApproval(const vumo::EntityResponse& entity, const std::string& grantee,
                                         const std::string& environment, bool& declined) const {
  declined = true;
  const std::string status = entity.GetStatus();
  if (!accepted(status)) return fail("signing request declined: " + status);
  const auto* operation = entity.GetOperation();
  if (operation == nullptr) return fail("signing response carries no operation");
  const auto signedBy = Deps.VumoClient->SignedByAdministrator(grantee, environment, *operation);
  if (!signedBy) {
    // A failed lookup says nothing about the administrator's decision, so the caller must not
    // treat it as a refusal.
    declined = false;
    return std::unexpected(wrap("failed to check the administrator's signature", signedBy.error()));
  }
  // The outer result held, so the check itself worked; the inner false is its answer.
  if (!*signedBy) return fail("signing response not signed by the administrator's invocation key");
  return {};
}

// Chooses the address and environment from the state the run waits in, so it has to be called
// before HandleEvent moves the run on. In the organization state it uses the sandbox address and
// environment; in other states it uses the author's address and the run's own environment.
Result<void> StateMachine::CheckResponder(const std::string& sender) const {
  if (!Deps.VumoClient) return {};
  const bool organisation = Setup.Status == kCreatingOrg;
  const std::string grantee = organisation ? sandboxGrantee() : Setup.AuthorAddress;
  const std::string environment = organisation ? std::string("sandbox") : Setup.Environment;
  const auto key = ::vumo::binding::signing::FromAddress(sender);
  // A sender that does not parse as an address gets the same answer as one that is not the
  // administrator.
  if (!key) return fail("signing response not sent by the administrator");
  const auto holds = Deps.VumoClient->SentByAdministrator(grantee, environment, *key);
  // A lookup that failed keeps its own text and cause, apart from the plain refusal below.
  if (!holds) return std::unexpected(wrap("failed to check the signing response's sender", holds.error()));
  if (!*holds) return fail("signing response not sent by the administrator");
  return {};
}

// Asks the administrator to sign the organization's operation. The client hands the prepared
// request to `record`, which stores the run as waiting. `record` holds references to locals of
// this call, so it must not be kept beyond it.
Result<void> StateMachine::grantOrgPermissionAction(const auth::Context&) {
  const auto log = vumo::Structured();
  log->Info("starting organization permission grant", {{"setup_id", idText(Setup.ID)},
                                                       {"org_id", idText(Setup.OrgID)},
                                                       {"author_address", Setup.AuthorAddress}});
  if (!Deps.VumoClient) {
    log->Error("sandbox vumo client is not configured", {{"setup_id", idText(Setup.ID)}});
    return fail("sandbox vumo client is not configured");
  }
  // Checked before the address is rewritten, since an empty author would give an empty grantee.
  if (Setup.AuthorAddress.empty()) {
    log->Error("author address is required", {{"setup_id", idText(Setup.ID)}});
    return fail("author address is required");
  }
  const std::string grantee = sandboxGrantee();
  log->Info("granting organization permission with sandbox environment",
            {{"setup_id", idText(Setup.ID)}, {"author_address", grantee}, {"environment", "sandbox"}});
  // The run is recorded as waiting before the request leaves, so that a quick answer finds it.
  bool recordingFailed = false;
  const auto record = [&](const vumo::EntityResponse& entity) -> Result<void> {
    // Set on entry and cleared only at the end, so after a failed call it is true just when the
    // recorder itself failed. If the recorder succeeds and the request fails later, the flag is
    // false and the error is wrapped as a failed grant.
    recordingFailed = true;
    Setup.RequestID = entity.GetRequestID();
    // The hash is the link to the answer: executeOrgOperationAction refuses a response whose hash
    // differs from this one.
    Setup.Operation = entity.GetOperationHash();
    const std::string previous = Setup.Status;
    Setup.Status = kCreatingOrg;
    if (auto saved = Deps.SetupRepo->Update(Setup); !saved) {
      // Puts the status back so that the run in memory does not look as if it were waiting for an
      // answer to a request that was not recorded.
      Setup.Status = previous;
      log->Error("CRITICAL: failed to update setup with request details after granting org permission",
                 {{"setup_id", idText(Setup.ID)}, {"error", saved.error().message}});
      return std::unexpected(wrap("failed to update setup after org permission grant", saved.error()));
    }
    recordingFailed = false;
    return {};
  };
  const auto response = Deps.VumoClient->GrantInvocationPermissionToDeveloper(grantee, "sandbox", record);
  // If the request fails after it was recorded, the stored run already says it is waiting. The
  // error returned here makes HandleEvent store it as failed.
  if (!response) {
    log->Error("failed to grant organization permission",
               {{"setup_id", idText(Setup.ID)}, {"error", response.error().text()}});
    // A failed recording is reported as itself, not as a failed grant.
    if (recordingFailed) return std::unexpected(response.error());
    return std::unexpected(wrap("failed to grant org permission", response.error()));
  }
  log->Info("organization permission granted successfully", {{"setup_id", idText(Setup.ID)},
                                                             {"request_id", (*response)->GetRequestID()},
                                                             {"operation_hash", (*response)->GetOperationHash()},
                                                             {"environment", "sandbox"}});
  log->Info("successfully updated setup with request ID and operation hash",
            {{"setup_id", idText(Setup.ID)}, {"request_id", Setup.RequestID}});
  return {};
}

// Checks from cheap to costly before anything is executed: client, status, hash, signature. The
// organization becomes "active" only after its operation has been executed.
Result<void> StateMachine::executeOrgOperationAction(const auth::Context&, const vumo::EntityResponse& entity) {
  const auto log = vumo::Structured();
  log->Info("executing organization creation", {{"setup_id", idText(Setup.ID)}, {"request_id", entity.GetRequestID()}});
  if (!Deps.VumoClient) {
    log->Error("sandbox vumo client is not configured", {{"setup_id", idText(Setup.ID)}});
    return fail("sandbox vumo client is not configured");
  }
  // Needed by checkApproval but not read here: for an organization, a refusal and a failed check
  // end in the same way.
  bool declined = false;
  // Only an approval is executed: a declined answer carries the operation unsigned.
  if (!accepted(entity.GetStatus())) {
    log->Error("organization creation rejected", {{"setup_id", idText(Setup.ID)}, {"status", entity.GetStatus()}});
    return fail("organization creation rejected: " + entity.GetStatus());
  }
  // Ties the answer to the request this run is waiting for. An answer to another operation is
  // refused even if the administrator signed it.
  if (entity.GetOperationHash() != Setup.Operation) {
    log->Error("organization operation hash mismatch", {{"setup_id", idText(Setup.ID)},
                                                        {"expected_hash", Setup.Operation},
                                                        {"received_hash", entity.GetOperationHash()}});
    return fail("organization operation hash mismatch");
  }
  if (auto approved = checkApproval(entity, sandboxGrantee(), "sandbox", declined); !approved) {
    log->Error("organization approval refused", {{"setup_id", idText(Setup.ID)}, {"error", approved.error().text()}});
    return approved;
  }
  if (auto executed = Deps.VumoClient->ExecuteSignedOperation(&entity, "sandbox"); !executed) {
    log->Error("failed to execute organization creation",
               {{"setup_id", idText(Setup.ID)}, {"error", executed.error().text()}});
    return std::unexpected(wrap("failed to execute organization creation", executed.error()));
  }
  // If this write fails the run ends as failed, although the operation has already been executed
  // and is not undone here.
  if (auto updated = Deps.OrgRepo->UpdateStatus(Setup.OrgID, "active"); !updated) {
    log->Error("failed to update organization status",
               {{"setup_id", idText(Setup.ID)}, {"org_id", idText(Setup.OrgID)}, {"error", updated.error().message}});
    return std::unexpected(wrap("failed to update organization status", updated.error()));
  }
  log->Info("organization creation completed successfully",
            {{"setup_id", idText(Setup.ID)}, {"org_id", idText(Setup.OrgID)}});
  return {};
}

// Like the organization's grant, but with the author's address as it stands and the application's
// own environment, and with two records to store before the request leaves: the application first,
// then the run.
Result<void> StateMachine::grantAppPermissionAction(const auth::Context&) {
  const auto log = vumo::Structured();
  const std::string appId = idText(Setup.AppID);
  log->Info("starting app permission grant", {{"setup_id", idText(Setup.ID)}, {"app_id", appId}});
  const auto found = Deps.AppRepo->GetByID(Setup.AppID);
  // An error means the lookup failed; an empty value, tested next, means there is no such
  // application.
  if (!found) {
    log->Error("failed to get app details", {{"app_id", appId}, {"error", found.error().message}});
    return std::unexpected(wrap("failed to get app " + appId, found.error()));
  }
  if (!*found) return fail("app " + appId + " not found");
  // A copy that the recorder fills in and saves; the looked-up record is const.
  models::App app = **found;
  if (!Deps.VumoClient) {
    log->Error("client is nil", {{"setup_id", idText(Setup.ID)}});
    return fail("client is nil");
  }
  log->Info("granting invocation permission to developer for app",
            {{"app_id", appId}, {"author_address", Setup.AuthorAddress}, {"environment", app.Environment}});
  bool recordingFailed = false;
  // The application and the run are recorded before the request leaves, so that a quick
  // answer finds the run waiting for it.
  const auto record = [&](const vumo::EntityResponse& entity) -> Result<void> {
    recordingFailed = true;
    app.RequestID = entity.GetRequestID();
    // The response may carry no developer or document address, in which case the stored values are
    // kept.
    if (const auto* developer = entity.GetDeveloperAddress()) app.DeveloperAddress = developer->String();
    if (const auto* document = entity.GetDocumentAddress()) app.DocumentAddress = document->String();
    app.Status = "processing";
    // Saved before the run. If the run's save then fails, the application stays "processing" only
    // until failAction gets to it, because failApplication marks whatever is not yet "created".
    if (auto saved = Deps.AppRepo->Update(app); !saved) {
      log->Error("failed to update app with Vumo details", {{"app_id", appId}, {"error", saved.error().message}});
      return std::unexpected(wrap("failed to update app " + appId, saved.error()));
    }
    Setup.RequestID = entity.GetRequestID();
    Setup.Operation = entity.GetOperationHash();
    // The answer is later checked and executed in this environment, so the run takes it over from
    // the application together with the request.
    Setup.Environment = app.Environment;
    if (const auto* document = entity.GetDocumentAddress()) Setup.DocumentAddress = document->String();
    const std::string previous = Setup.Status;
    Setup.Status = kCreatingApp;
    if (auto saved = Deps.SetupRepo->Update(Setup); !saved) {
      // Only the status is put back, as in the organization's recorder; the application saved
      // above is not.
      Setup.Status = previous;
      log->Error("CRITICAL: failed to update setup with app request details",
                 {{"setup_id", idText(Setup.ID)}, {"error", saved.error().message}});
      return std::unexpected(wrap("failed to update setup after app permission grant", saved.error()));
    }
    recordingFailed = false;
    return {};
  };
  const auto response = Deps.VumoClient->GrantInvocationPermissionToDeveloper(Setup.AuthorAddress, app.Environment, record);
  if (!response) {
    // The recorder has already logged its failure, so it is returned without a second log entry or
    // the wording of a failed grant.
    if (recordingFailed) return std::unexpected(response.error());
    log->Error("failed to grant invocation permission for app creation",
               {{"app_id", appId}, {"error", response.error().text()}});
    return std::unexpected(wrap("failed to grant invocation permission for app", response.error()));
  }
  log->Info("successfully granted invocation permission for app", {{"app_id", appId}, {"request_id", Setup.RequestID}});
  log->Info("successfully updated setup with app request details",
            {{"setup_id", idText(Setup.ID)}, {"request_id", Setup.RequestID}});
  log->Info("app permission grant process initiated successfully", {{"setup_id", idText(Setup.ID)}, {"app_id", appId}});
  return {};
}

// Executes the signed application and marks it "created". A refusal by the administrator marks the
// application failed here; other errors are only returned, and failAction marks the application
// afterwards.
Result<void> StateMachine::executeAppOperationAction(const auth::Context&, const vumo::EntityResponse& entity) {
  const auto log = vumo::Structured();
  const std::string appId = idText(Setup.AppID);
  log->Info("executing app creation", {{"setup_id", idText(Setup.ID)}, {"app_id", appId}});
  // A refusal by the administrator ends the application as failed at once.
  const auto rejected = [&](const std::string& message) -> Result<void> {
    log->Error(message, {{"setup_id", idText(Setup.ID)}, {"app_id", appId}});
    // A failed write is only logged, because the refusal is the result that counts.
    // failApplication tries the write again once the run is stored as failed, as it finds the
    // application not yet marked.
    if (auto marked = Deps.AppRepo->UpdateStatus(Setup.AppID, "failed"); !marked) {
      log->Error("failed to update app status to failed during rejection",
                 {{"app_id", appId}, {"error", marked.error().message}});
    }
    return fail(message);
  };
  const std::string status = entity.GetStatus();
  if (!accepted(status)) return rejected("developer rejected or failed app creation: " + status);
  // Not passed to `rejected`: an answer with another hash belongs to a different request and is no
  // decision by the administrator on this one.
  if (Setup.Operation != entity.GetOperationHash()) {
    log->Error("operation hash mismatch during app creation",
               {{"setup_id", idText(Setup.ID)}, {"expected", Setup.Operation}, {"received", entity.GetOperationHash()}});
    return fail("operation hash mismatch during app creation");
  }
  // Has to come before checkApproval, which uses the client without testing it.
  if (!Deps.VumoClient) {
    log->Error("client is nil", {{"setup_id", idText(Setup.ID)}});
    return fail("client is nil");
  }
  bool declined = false;
  if (auto approved = checkApproval(entity, Setup.AuthorAddress, Setup.Environment, declined); !approved) {
    // Splits on the flag: a missing operation or a wrong signer counts as a refusal and marks the
    // application now, while a failed lookup goes back as an ordinary error.
    if (declined) return rejected(approved.error().text());
    log->Error("failed to check app approval", {{"setup_id", idText(Setup.ID)}, {"error", approved.error().text()}});
    return approved;
  }
  log->Info("executing signed operation for app", {{"setup_id", idText(Setup.ID)}, {"environment", Setup.Environment}});
  if (auto executed = Deps.VumoClient->ExecuteSignedOperation(&entity, Setup.Environment); !executed) {
    log->Error("failed to execute signed app operation (SDK error occurred)",
               {{"setup_id", idText(Setup.ID)}, {"error", executed.error().text()}});
    return std::unexpected(wrap("failed to execute signed operation for app", executed.error()));
  }
  log->Info("successfully executed signed operation for app", {{"setup_id", idText(Setup.ID)}, {"app_id", appId}});
  // From here on the application counts as created: if a later write of the run fails,
  // failApplication sees this status and leaves it alone.
  if (auto updated = Deps.AppRepo->UpdateStatus(Setup.AppID, "created"); !updated) {
    log->Error("failed to update app status to created", {{"app_id", appId}, {"error", updated.error().message}});
    return std::unexpected(wrap("failed to update app status to created", updated.error()));
  }
  log->Info("app status updated to created", {{"app_id", appId}});
  if (Deps.NotificationSvc) {
    // Read again because the notification needs the organization's id and the name, which the
    // application's record holds.
    const auto app = Deps.AppRepo->GetByID(Setup.AppID);
    if (app && *app) {
      log->Info("sending application update notification", {{"app_id", appId}});
      Deps.NotificationSvc->SendApplicationUpdate(idText((*app)->OrganisationID), appId, "created", (*app)->Name);
    } else {
      // The application exists by now, so a failed lookup costs only the notification and must not
      // fail the run.
      log->Warn("failed to get app details for notification after creation", {{"app_id", appId}});
    }
    // Announces the organization with the status it has in the repository; nothing here changes
    // it. A run without an OrgID skips this.
    if (!Setup.OrgID.is_nil()) {
      const auto org = Deps.OrgRepo->GetByID(Setup.OrgID);
      if (org && *org) {
        log->Info("sending organization update notification after app creation", {{"org_id", idText(Setup.OrgID)}});
        Deps.NotificationSvc->SendOrganizationUpdate(idText(Setup.OrgID), (*org)->Status, (*org)->Name);
      } else {
        log->Warn("failed to get org details for notification after app creation", {{"org_id", idText(Setup.OrgID)}});
      }
    }
  }
  log->Info("app creation process completed successfully", {{"setup_id", idText(Setup.ID)}, {"app_id", appId}});
  return {};
}

}  // namespace zub::setup
