// The sandbox pairing workflow: the console's sandbox account holds the application's keys, so
// the grant is signed here. Failed steps are returned and leave the stored record untouched, but
// for a grant whose send failed once "paired" was stored: that record stays "paired" when the
// account stored the grant for sending, and goes on to "failed" when it did not.

#include <optional>

#include "identity/document.hpp"
#include "identity/role.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/services/errors.hpp"
#include "internal/workflow/sdk/workflow.hpp"

namespace zub::sdk {

namespace bnd = ::vumo::binding;
using detail::addressOf;
using detail::hexOf;
using detail::fromBinding;
using detail::kMessageIdLength;
using detail::kPairingRoles;

// Moves a sandbox SDK record forward one step per call: from "created" to "connecting" by
// answering its connection request, then from "connecting" to "paired" by building a signed key
// grant. Continue picks the step from the record's status and runs it on a copy, which is stored
// only over the status it was read with; the grant is sent and the change announced after that.
// Steps report progress by setting Status on the copy, and a built response passes from the
// signing step to the sending step through Continue. Start is Continue without messages, so a new
// record gets as far as "connecting".
Result<void> SandboxPairingWorkflow::Start(const auth::Context& context, models::SDK& sdk) {
  vumo::Structured()->Info("starting sandbox pairing workflow",
                           {{"sdk_id", sdk.ID.to_string()}, {"app_id", sdk.AppID.to_string()}});
  return Continue(context, sdk, {});
}

// Success does not mean that the status moved: a "connecting" record without a message, a "paired"
// record and a dropped step all return success with nothing changed. `sdk` is overwritten only at
// the very end, so an early return leaves the caller with what it passed in.
Result<void> SandboxPairingWorkflow::Continue(const auth::Context&, models::SDK& sdk,
                                              std::span<const Message> messages) {
  const auto log = vumo::Structured();
  // A copy of the shared pointers, so the client and repositories used here stay alive until the
  // call ends even if SetVumoClient replaces the client meanwhile.
  const SandboxDependencies deps = state_.deps();
  const std::string sdkId = sdk.ID.to_string();
  log->Debug("continuing sandbox pairing workflow", {{"sdk_id", sdkId}, {"status", sdk.Status}});
  if (!vumo::IsSandbox(sdk.Environment)) {
    log->Error("sandbox workflow called for non-sandbox SDK", {{"sdk_id", sdkId}, {"environment", sdk.Environment}});
    return std::unexpected(errors::Error("sandbox workflow called for non-sandbox SDK"));
  }
  // Kept because the step changes working.Status. It tells whether anything moved and guards the
  // write: a step that read "connecting" and set "paired" is stored only while the stored status
  // is still "connecting".
  const std::string oldStatus = sdk.Status;
  // Steps work on a copy, so that a failed one leaves the caller's record as it was.
  models::SDK working = sdk;
  Result<void> step;
  // Filled only by the pairing step. Its presence after the save is what triggers the send, so the
  // connecting step sends no grant.
  std::optional<detail::PairingResponse> response;
  if (working.Status == kCreated) {
    log->Debug("sandbox: processing connecting workflow");
    step = establishConnection(deps, working);
  } else if (working.Status == kConnecting) {
    log->Debug("sandbox: processing pairing workflow");
    // Waiting for the SDK's request is not a failure. The record stays "connecting" until a later
    // call brings a message.
    if (messages.empty()) {
      log->Debug("sandbox: no message received, skipping pairing");
      return {};
    }
    // front() needs the emptiness check above. Further messages in the span are not looked at.
    auto built = processAndConfirmPairing(deps, working, messages.front());
    if (built) {
      response.emplace(std::move(*built));
    } else {
      step = std::unexpected(built.error());
    }
  } else if (working.Status == kPaired) {
    // Leaves the status as it was, so the comparison below returns before any save, and a repeated
    // event cannot cause a second grant.
    log->Debug("sandbox: processing paired workflow (no action)");
  } else {
    // "pairing" and "failed" end here too: the sandbox steps never set the first, and a failed
    // record is not started again.
    log->Warn("sandbox: unhandled sdk status", {{"sdk_id", sdkId}, {"status", working.Status}});
    step = std::unexpected(errors::Error("unhandled sdk status in sandbox workflow"));
  }
  if (!step) {
    log->Error("sandbox: error processing workflow step",
               {{"sdk_id", sdkId}, {"status", oldStatus}, {"error", step.error().text()}});
    return step;
  }
  if (working.Status == oldStatus) return {};
  log->Debug("sandbox: updating SDK status in repository", {{"sdk_id", sdkId}, {"new_status", working.Status}});
  // For the grant this is the claim: "paired" is stored before the grant leaves, so a record the
  // deadline failed since it was read is not written, and its SDK is sent nothing.
  const auto saved = detail::saveStep(*deps.SDKRepo, working, oldStatus, "sandbox: ");
  // The result has two layers: an error means the write itself failed, while a value of false
  // means the stored record had moved. The grant must not leave in either case.
  if (!saved) {
    log->Error("sandbox: failed to update SDK after status change", {{"sdk_id", sdkId}, {"error", saved.error().text()}});
    return std::unexpected(saved.error());
  }
  // A dropped step leaves the caller's record as it was read, as a failed one does.
  if (!*saved) return {};
  // A failed send is returned. The record stays "paired" when the account stored the grant for
  // sending, and goes on to "failed" when it did not (see detail::PairingResponse).
  Result<void> sent;
  if (response) {
    if (auto grant = sendPairingResponse(deps, working, *response); !grant) {
      // Remembered instead of returned, because the record may still have to move to "failed" and
      // the stored status still has to be announced.
      sent = fromBinding(grant.error());
      if (detail::sentNothing(grant.error())) {
        // On success this leaves "failed" in working, so the announcement and the caller's record
        // below carry "failed" instead of "paired".
        const auto failed = detail::failUnsentGrant(*deps.SDKRepo, working, grant.error(), "sandbox: ");
        if (!failed) return std::unexpected(failed.error());
        // Moved meanwhile: announced by whatever moved it, as a dropped step is.
        if (!*failed) return sent;
      }
    }
  }
  // Announced only once stored, and only the status the step ended with, as in the production
  // workflow.
  if (const auto notifier = state_.notifier()) {
    log->Debug("sandbox: SDK status changed, notifying via WebSocket",
               {{"sdk_id", sdkId}, {"old_status", oldStatus}, {"new_status", working.Status}});
    notifier->SendSDKUpdate(working.AppID.to_string(), sdkId, working.Status, working.Name);
  }
  // Reached after a failed send as well, so the caller can get an error together with an updated
  // record. working is moved from here and must not be used afterwards.
  sdk = std::move(working);
  return sent;
}

// Sets "connecting" only after both client calls have succeeded. On an error Continue drops the
// copy, so the stored record stays "created" and a later call runs both calls again from the
// beginning.
Result<void> SandboxPairingWorkflow::establishConnection(const SandboxDependencies& deps, models::SDK& sdk) {
  const auto log = vumo::Structured();
  const std::string sdkId = sdk.ID.to_string();
  const std::string self = detail::workflowAddr(this);
  log->Debug("sandbox: starting connection establishment", {{"workflow_addr", self},
                                                             {"vumo_client_is_nil", deps.VumoClient == nullptr},
                                                             {"sdk_id", sdkId},
                                                             {"sdk_address", sdk.Address}});
  // The client can be set after construction, so it may still be null when the first SDK arrives.
  if (!deps.VumoClient) {
    log->Error("Critical: VumoClient dependency is nil before ProcessSDKPairingRequest", {{"workflow_addr", self}});
    return std::unexpected(errors::Error("internal error: VumoClient not initialized for sandbox workflow"));
  }
  if (auto processed = deps.VumoClient->ProcessSDKPairingRequest(sdk); !processed) {
    log->Error("sandbox: failed to process SDK pairing request", {{"sdk_id", sdkId}, {"error", processed.error().text()}});
    log->Info("SDK details after failed process", {{"sdk_id", sdkId}, {"sdk_address", sdk.Address}});
    return processed;
  }
  log->Debug("sandbox: processed SDK pairing request successfully");
  log->Debug("sandbox: sending discovery response");
  if (auto sent = deps.VumoClient->SendDiscoveryResponse(sdk); !sent) {
    log->Error("sandbox: failed to send discovery response",
               {{"sdk_id", sdkId}, {"sdk_address", sdk.Address}, {"error", sent.error().text()}});
    return sent;
  }
  log->Debug("sandbox: sent discovery response successfully");
  sdk.Status = kConnecting;
  log->Debug("sandbox: updated SDK status", {{"new_status", sdk.Status}});
  return {};
}

// Works in a fixed order: check the request, load and check the application, find its invocation
// key, sign the grant, wrap it in a response. Status is set last, so each failure on the way
// returns with the copy still "connecting".
Result<detail::PairingResponse> SandboxPairingWorkflow::processAndConfirmPairing(const SandboxDependencies& deps,
                                                                                 models::SDK& sdk,
                                                                                 const Message& message) {
  const auto log = vumo::Structured();
  const std::string sdkId = sdk.ID.to_string();
  const auto id = message.ID();
  log->Debug("sandbox: processing pairing request and confirming",
             {{"sdk_id", sdkId}, {"message_id", id ? encoding::HexEncode(*id) : std::string()}});
  // Comes before any lookup or signing, so that a refused request gets no grant. It also records
  // the requester and the request id on the copy, which the save then stores.
  auto requester = detail::acceptPairingRequest(sdk, message, "sandbox: ");
  if (!requester) return std::unexpected(requester.error());

  const auto app = detail::loadApp(*deps.AppRepo, sdk);
  if (!app) {
    log->Error("sandbox: failed to get app",
               {{"sdk_id", sdkId}, {"app_id", sdk.AppID.to_string()}, {"error", app.error().text()}});
    return std::unexpected(app.error());
  }
  // Continue has checked only the SDK's environment. The application is loaded here for the first
  // time, and a sandbox SDK that belongs to an application of another environment must stop before
  // that application's document is used.
  if (!vumo::IsSandbox(app->Environment) || !vumo::IsSandbox(sdk.Environment)) {
    log->Error("sandbox workflow/environment mismatch", {{"sdk_id", sdkId},
                                                         {"sdk_env", sdk.Environment},
                                                         {"app_id", sdk.AppID.to_string()},
                                                         {"app_env", app->Environment}});
    return std::unexpected(errors::Error("sandbox workflow environment mismatch"));
  }
  if (!deps.VumoClient) {
    log->Error("Critical: VumoClient dependency is nil", {{"workflow_addr", detail::workflowAddr(this)}});
    return std::unexpected(errors::Error("internal error: VumoClient not initialized for sandbox workflow"));
  }
  vumo::Account& account = deps.VumoClient->GetAccount(sdk.Environment);
  log->Debug("sandbox: resolving app identity", {{"app_doc_address", app->DocumentAddress}});
  const auto appAddress = addressOf(app->DocumentAddress, "application document address");
  if (!appAddress) {
    log->Error("sandbox: failed to resolve app identity",
               {{"app_doc_address", app->DocumentAddress}, {"error", appAddress.error().text()}});
    return std::unexpected(appAddress.error());
  }
  const auto document = account.IdentityResolve(*appAddress);
  if (!document) {
    log->Error("sandbox: failed to resolve app identity",
               {{"app_doc_address", app->DocumentAddress}, {"error", document.error().Message()}});
    return fromBinding(document.error());
  }
  const auto keys = document->SigningKeysWithRoles(bnd::identity::RoleInvocation);
  // front() on an empty list is undefined, so this check has to stay ahead of the signing below.
  if (keys.empty()) {
    log->Error("sandbox: no app invocation keys found in document",
               {{"app_id", sdk.AppID.to_string()}, {"app_doc_address", app->DocumentAddress}});
    return std::unexpected(errors::Error("sandbox: no application invocation keys found"));
  }
  log->Debug("sandbox: found app invocation key", {{"app_id", sdk.AppID.to_string()}});
  // Grants the requester's key the three pairing roles; invocation is not among them. The key is
  // passed by pointer, so requester may be moved from only after the operation is finished, as
  // happens further down.
  auto operation = document->Create().GrantEmbedded(&*requester, kPairingRoles).SignWith(keys.front()).Finish();
  if (!operation) {
    log->Error("sandbox: failed to sign operation", {{"error", operation.error().Message()}});
    return fromBinding(operation.error());
  }
  // The response below embeds this operation, so the account has to sign it first.
  if (auto signedOk = account.IdentitySign(*operation); !signedOk) {
    log->Error("sandbox: failed to sign operation", {{"error", signedOk.error().Message()}});
    return fromBinding(signedOk.error());
  }
  auto builder = bnd::message::NewAccountPairingResponse();
  // Dereferencing the id relies on acceptPairingRequest having checked it, so this must not move
  // above that call. It ties the response to the request it answers.
  builder.ResponseTo(*id);
  auto response = builder.Status(bnd::message::ResponseStatus::ResponseStatusCreated)
                      .DocumentAddress(*appAddress)
                      .Operation(*operation)
                      .Finish();
  if (!response) {
    log->Error("sandbox: failed to create account pairing response content", {{"error", response.error().Message()}});
    return fromBinding(response.error());
  }
  // The request's address is the SDK's own (checked above), so this is where it goes.
  detail::PairingResponse made{std::move(*requester), std::move(*response)};
  // Changes only the working copy; Continue stores it before anything is sent.
  sdk.Status = kPaired;
  log->Debug("sandbox: updated SDK status to paired");
  return made;
}

// Called only after "paired" is stored. It returns the binding's own error, untranslated, because
// Continue needs it for sentNothing to tell whether the account kept the message. The client is
// not tested again: a response exists only if processAndConfirmPairing found one in the same deps.
// The message goes to response.to; the address on the record is only logged.
bnd::Outcome SandboxPairingWorkflow::sendPairingResponse(const SandboxDependencies& deps, const models::SDK& sdk,
                                                         const detail::PairingResponse& response) {
  const auto log = vumo::Structured();
  const std::string sdkId = sdk.ID.to_string();
  log->Debug("sandbox: sending account pairing response directly", {{"sdk_id", sdkId},
                                                                      {"recipient_address", sdk.PairingRequestAddress},
                                                                      {"request_id", hexOf(sdk.RequestID)}});
  if (auto sent = deps.VumoClient->GetAccount(sdk.Environment).MessageSend(response.to, response.content); !sent) {
    log->Error("sandbox: failed to send account pairing response",
               {{"sdk_id", sdkId}, {"recipient_address", sdk.PairingRequestAddress}, {"error", sent.error().Message()}});
    return sent;
  }
  log->Debug("sandbox: account pairing response sent successfully");
  return {};
}

}  // namespace zub::sdk
