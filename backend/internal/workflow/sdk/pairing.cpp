// The production pairing workflow: every call that runs a step saves the record over the status
// it read, and a step's failure is logged here rather than handed to the caller. The grant the
// developer signed goes to the SDK only after that save has stored "paired", and a grant the
// console's account could not even store for sending then ends the record "failed".

#include <algorithm>
#include <optional>

#include "identity/document.hpp"
#include "identity/role.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/services/errors.hpp"
#include "internal/workflow/sdk/workflow.hpp"
#include "message/signing.hpp"

namespace zub::sdk {

namespace bnd = ::vumo::binding;
using detail::addressOf;
using detail::hexOf;
using detail::fromBinding;
using detail::kMessageIdLength;
using detail::kPairingRoles;

namespace {

// A view, not a copy: the string must outlive the span and stay unchanged while it is in use.
std::span<const std::uint8_t> bytesOf(const std::string& raw) {
  return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

// Used for log fields, where an empty string stands for a message without an id.
std::string messageIdOf(const Message& message) {
  const auto id = message.ID();
  return id ? encoding::HexEncode(*id) : std::string();
}

}  // namespace

// Runs the same path with no messages. A record in "created" gets its connection step, while one
// in "connecting" or "pairing" returns at once because those steps need a message.
Result<void> PairingWorkflow::Start(const auth::Context& context, models::SDK& sdk) {
  return Continue(context, sdk, {});
}

// Runs at most one step, chosen by the status the record came in with: "created" leads to
// "connecting", then "pairing", then "paired". The order is step, save, send, notify, and each
// part depends on the one before it having succeeded.
Result<void> PairingWorkflow::Continue(const auth::Context&, models::SDK& sdk, std::span<const Message> messages) {
  const auto log = vumo::Structured();
  // Held as a local and passed to every helper, so the whole step works with one set of
  // dependencies.
  const Dependencies deps = state_.deps();
  const std::string sdkId = sdk.ID.to_string();
  log->Debug("continuing pairing workflow", {{"sdk_id", sdkId}, {"status", sdk.Status}});
  // Must be copied before the step runs, because the step overwrites sdk.Status. It is both the
  // condition for the save and the value that decides whether there is a change to announce.
  const std::string oldStatus = sdk.Status;

  // A code that cannot start a pairing is the user's to correct: that failure alone reaches
  // the caller, once the record is saved as every step's is.
  Result<void> refusedCode;
  // Filled only when confirmOperation succeeds. It carries the grant across the save, so that
  // building it and sending it stay apart.
  std::optional<detail::PairingResponse> response;
  if (sdk.Status == kCreated) {
    log->Debug("processing connecting workflow");
    // Other failures are already logged inside the step and end here; the record is saved all the
    // same, and the caller sees success if that save works.
    if (auto connected = establishConnection(deps, sdk);
        !connected && connected.error().Is(services::ErrInvalidPairingCode())) {
      refusedCode = std::move(connected);
    }
  } else if (sdk.Status == kConnecting) {
    log->Debug("processing pairing workflow");
    // Only the first message is looked at. Without one the call returns before the save, so
    // waiting for the SDK writes nothing to the database.
    if (messages.empty()) {
      log->Debug("no message received, skipping pairing request");
      return {};
    }
    (void)processPairingRequest(deps, sdk, messages.front());
  } else if (sdk.Status == kPairing) {
    log->Debug("processing authorizing workflow");
    if (messages.empty()) {
      log->Debug("no message received, skipping pairing request");
      return {};
    }
    // If the answer is refused, response stays empty and the status stays "pairing". The record is
    // saved but nothing is sent, and a later message can still complete the pairing.
    if (auto built = confirmOperation(deps, sdk, messages.front())) response.emplace(std::move(*built));
  } else if (sdk.Status == kPaired) {
    // Nothing is left to do for a paired record. It still goes through the save below, but with
    // the status unchanged no update is announced.
    log->Debug("processing paired workflow");
  }

  // For the grant this is the claim: "paired" is stored before the grant leaves, so a record the
  // deadline failed since it was read is not written, and its SDK is sent nothing.
  const auto saved = detail::saveStep(*deps.SDKRepo, sdk, oldStatus, "");
  // A database failure takes precedence over a refused code: the caller then learns of the failed
  // save instead.
  if (!saved) return std::unexpected(saved.error());
  // The record moved while the step ran, so this call neither sends the grant nor announces a
  // status; both would rest on a state that was never stored.
  if (!*saved) return refusedCode;
  // A grant the account did not even store for sending never reaches the SDK: the record goes
  // on to "failed". One it stored leaves with the account's next connection (see
  // detail::PairingResponse).
  if (response) {
    // A failed send does not by itself undo the pairing. After a connection timeout sentNothing
    // answers false and the record stays "paired"; for an error that means nothing was stored, the
    // record goes on to "failed" with a second save.
    if (auto sent = sendPairingResponse(deps, sdk, *response); !sent && detail::sentNothing(sent.error())) {
      const auto failed = detail::failUnsentGrant(*deps.SDKRepo, sdk, sent.error(), "");
      if (!failed) return std::unexpected(failed.error());
      if (!*failed) return refusedCode;
    }
  }
  // Announced only once stored, and only the status the step ended with: a page that reads the
  // list again on the update must find that status there, not one it replaces.
  if (sdk.Status != oldStatus) {
    // A notifier is optional. Without one the new status is stored but not pushed to open pages.
    if (const auto notifier = state_.notifier()) {
      log->Debug("SDK status changed, notifying via WebSocket",
                 {{"sdk_id", sdkId}, {"old_status", oldStatus}, {"new_status", sdk.Status}});
      notifier->SendSDKUpdate(sdk.AppID.to_string(), sdkId, sdk.Status, sdk.Name);
    }
  }
  return refusedCode;
}

// Handles the pairing code first and answers the SDK second, stopping at the first failure. The
// status moves to "connecting" only after both calls have succeeded.
Result<void> PairingWorkflow::establishConnection(const Dependencies& deps, models::SDK& sdk) {
  const auto log = vumo::Structured();
  const std::string sdkId = sdk.ID.to_string();
  log->Debug("starting connection establishment", {{"sdk_id", sdkId}, {"sdk_address", sdk.Address}});
  if (!deps.VumoClient) {
    log->Error("vumo client is nil", {{"sdk_id", sdkId}});
    return std::unexpected(errors::Error("vumo client is nil"));
  }
  // The error is returned unconverted, because Continue has to recognise ErrInvalidPairingCode in
  // it and pass that one on to the caller.
  if (auto processed = deps.VumoClient->ProcessSDKPairingRequest(sdk); !processed) {
    log->Error("failed to process SDK pairing request",
               {{"sdk_id", sdkId}, {"sdk_address", sdk.Address}, {"error", processed.error().text()}});
    return processed;
  }
  log->Debug("processed SDK pairing request successfully");
  log->Debug("sending discovery response");
  if (auto sent = deps.VumoClient->SendDiscoveryResponse(sdk); !sent) {
    log->Error("failed to send discovery response",
               {{"sdk_id", sdkId}, {"sdk_address", sdk.Address}, {"error", sent.error().text()}});
    return sent;
  }
  log->Debug("sent discovery response successfully");
  sdk.Status = kConnecting;
  log->Debug("updated SDK status", {{"sdk_id", sdkId}, {"new_status", sdk.Status}});
  return {};
}

// Turns the SDK's request into a signing request for the developer. It checks the request,
// resolves the application's and the developer's identities, builds the grant for the requested
// address and sends it to the developer's group. A failure on the way returns before the status
// changes, so the record stays in "connecting" and a later request can try again.
Result<void> PairingWorkflow::processPairingRequest(const Dependencies& deps, models::SDK& sdk,
                                                   const Message& message) {
  const auto log = vumo::Structured();
  const std::string sdkId = sdk.ID.to_string();
  log->Debug("processing pairing request", {{"sdk_id", sdkId}, {"message_id", messageIdOf(message)}});
  // On success this has already written RequestID and PairingRequestAddress into the record. They
  // are saved even if a later part of this step fails, and the next accepted request overwrites
  // them.
  const auto requester = detail::acceptPairingRequest(sdk, message, "");
  if (!requester) return std::unexpected(requester.error());

  log->Debug("retrieving app details", {{"sdk_id", sdkId}, {"app_id", sdk.AppID.to_string()}});
  const auto app = detail::loadApp(*deps.AppRepo, sdk);
  if (!app) {
    log->Error("failed to get app", {{"sdk_id", sdkId}, {"error", app.error().text()}});
    return std::unexpected(app.error());
  }
  vumo::Stderr().Info("resolving app identity", {{"app_id", app->DocumentAddress}});
  if (!deps.VumoClient) {
    vumo::Stderr().Error("vumo client is nil");
    return std::unexpected(errors::Error("vumo client is nil"));
  }
  vumo::Account& account = deps.VumoClient->GetAccount(sdk.Environment);
  const auto appAddress = addressOf(app->DocumentAddress, "application document address");
  if (!appAddress) {
    log->Error("failed to resolve identity", {{"error", appAddress.error().text()}});
    return std::unexpected(appAddress.error());
  }
  // The resolved document is needed, not just the address, because the grant below is built as an
  // operation on it.
  const auto appDocument = account.IdentityResolve(*appAddress);
  if (!appDocument) {
    log->Error("failed to resolve identity", {{"error", appDocument.error().Message()}});
    return fromBinding(appDocument.error());
  }
  log->Debug("resolving developer identity", {{"developer_address", app->DeveloperAddress}});
  const auto developer = addressOf(app->DeveloperAddress, "developer address");
  if (!developer) {
    log->Error("failed to resolve developer identity", {{"error", developer.error().text()}});
    return std::unexpected(developer.error());
  }
  const auto developerDocument = account.IdentityResolve(*developer);
  if (!developerDocument) {
    log->Error("failed to resolve developer identity", {{"error", developerDocument.error().Message()}});
    return fromBinding(developerDocument.error());
  }
  log->Debug("developer identity document");
  const auto keys = developerDocument->SigningKeysWithRoles(bnd::identity::RoleInvocation);
  // The first key is named as the grant's signer below, and calling front() on an empty list would
  // be undefined, so this check has to come first.
  if (keys.empty()) {
    log->Error("no developer invocation keys found");
    return std::unexpected(errors::Error("no developer invocation keys found"));
  }
  log->Debug("found developer invocation keys", {{"count", static_cast<std::int64_t>(keys.size())}});

  // The developer signs the grant in the mobile app; the console does not.
  auto operation = appDocument->Create().GrantEmbedded(&*requester, kPairingRoles).SignWith(keys.front()).Finish();
  if (!operation) {
    log->Error("failed to create signing request content", {{"error", operation.error().Message()}});
    return fromBinding(operation.error());
  }
  // The operation is packed together with the address of the application's document, which tells
  // the receiving app which document the grant is for. The request also asks for a liveness check.
  const auto signingRequest = bnd::message::NewSigningRequest()
                                  .Payload(bnd::message::NewSigningIdentityDocumentOperation(*appAddress, *operation))
                                  .RequireLiveness()
                                  .Finish();
  if (!signingRequest) {
    log->Error("failed to create signing request content", {{"error", signingRequest.error().Message()}});
    return fromBinding(signingRequest.error());
  }
  // Read before sending, so a request that could not be recorded by its id is never sent.
  const auto contentId = signingRequest->ID();
  if (!contentId) {
    log->Error("failed to create signing request content", {{"error", "signing request has no id"}});
    return std::unexpected(errors::Error("signing request has no id"));
  }
  // Stored as hex text, unlike sdk.RequestID, which holds raw bytes; the two ids must not be
  // compared without converting one.
  const std::string requestId = encoding::HexEncode(*contentId);

  log->Debug("getting inbox address", {{"developer_address", app->DeveloperAddress}});
  // Selects both the lookup and the group address field below, so a sandbox application is found
  // by its sandbox document address and answered through its sandbox group.
  const bool sandboxApp = vumo::IsSandbox(app->Environment);
  const auto inbox = sandboxApp ? deps.InboxAddressRepo->GetBySandboxDocumentAddress(app->DeveloperAddress)
                                : deps.InboxAddressRepo->GetByDocumentAddress(app->DeveloperAddress);
  // The outer result reports a database failure; a developer without an inbox address is a
  // successful lookup with an empty value, handled separately after it.
  if (!inbox) {
    log->Warn("failed to get inbox address", {{"error", inbox.error().message}});
    return std::unexpected(services::FromDatabase(inbox.error()));
  }
  if (!*inbox) {
    log->Warn("failed to get inbox address", {{"error", "no inbox address for developer " + app->DeveloperAddress}});
    return std::unexpected(errors::Error("no inbox address for developer " + app->DeveloperAddress));
  }
  const std::string groupText = sandboxApp ? (*inbox)->SandboxGroupAddress : (*inbox)->GroupAddress;
  const auto group = addressOf(groupText, "developer group address");
  if (!group) {
    log->Warn("failed to get inbox address", {{"error", group.error().text()}});
    return std::unexpected(group.error());
  }
  log->Debug("--------------------------------");
  log->Info("inbox address",
            {{"group_address", groupText}, {"document_address", (*inbox)->DocumentAddress}, {"name", (*inbox)->Name}});
  log->Debug("--------------------------------");
  log->Debug("sending signing request to developer", {{"sdk_id", sdkId},
                                                      {"developer_address", app->DeveloperAddress},
                                                      {"request_id", requestId},
                                                      {"group_address", groupText},
                                                      {"my inbox address", deps.VumoClient->GetInbox().String()},
                                                      {"pairing request address", sdk.PairingRequestAddress}});
  // Goes to the group address kept for the developer, not to the developer's document address,
  // which serves for resolving the identity and looking up the inbox.
  if (auto sent = account.MessageSend(*group, *signingRequest); !sent) {
    log->Error("failed to send signing request",
               {{"sdk_id", sdkId}, {"developer_address", app->DeveloperAddress}, {"error", sent.error().Message()}});
    return fromBinding(sent.error());
  }
  log->Debug("signing request sent successfully", {{"request_id", requestId}});
  // Set only after the send succeeded, so a record in "pairing" has had its signing request handed
  // over. Both fields live in memory until Continue saves them.
  sdk.SigningRequestID = requestId;
  sdk.Status = kPairing;
  return {};
}

// Checks the developer's answer and builds the grant for the SDK without sending it. The order is
// sender, approval, payload, signature; a failure at one of them returns before the record is
// touched, so the status stays "pairing". The caller must save the record before it sends the
// result.
Result<detail::PairingResponse> PairingWorkflow::confirmOperation(const Dependencies& deps, models::SDK& sdk,
                                                                  const Message& message) {
  const auto log = vumo::Structured();
  const std::string sdkId = sdk.ID.to_string();
  log->Debug("starting operation confirmation", {{"sdk_id", sdkId}, {"message_id", messageIdOf(message)}});
  const auto response = bnd::message::DecodeSigningResponse(message.Content());
  if (!response) {
    log->Error("failed to decode signing response", {{"error", response.error().Message()}});
    return fromBinding(response.error());
  }
  log->Debug("decoded signing response successfully");
  const auto app = detail::loadApp(*deps.AppRepo, sdk);
  if (!app) {
    log->Warn("failed to get app", {{"sdk_id", sdkId}, {"error", app.error().text()}});
    return std::unexpected(app.error());
  }
  if (!deps.VumoClient) {
    vumo::Stderr().Error("vumo client is nil");
    return std::unexpected(errors::Error("vumo client is nil"));
  }
  vumo::Account& account = deps.VumoClient->GetAccount(sdk.Environment);
  const auto developer = addressOf(app->DeveloperAddress, "developer address");
  if (!developer) {
    log->Error("failed to resolve developer identity", {{"error", developer.error().text()}});
    return std::unexpected(developer.error());
  }
  // The answer, approval or refusal, counts only from a key the developer's identity holds
  // now: which request it names is no proof of who sent it.
  const auto fromDeveloper = vumo::IdentityHoldsKey(account, *developer, message.FromAddress(), deps.VumoClient->Now());
  // A failed lookup is kept apart from a lookup that answers no: the first says nothing about the
  // sender, the second refuses the message.
  if (!fromDeveloper) {
    log->Error("failed to resolve developer identity", {{"error", fromDeveloper.error().text()}});
    return std::unexpected(fromDeveloper.error());
  }
  if (!*fromDeveloper) {
    log->Warn("signing response not sent by the developer",
              {{"sdk_id", sdkId}, {"from_address", message.FromAddress().String()}});
    return std::unexpected(errors::Error("signing response not sent by the developer"));
  }
  // Only an approval carries a grant the developer meant to give.
  const auto status = response->Status();
  // Two statuses count as approval, Ok and Accepted; every other value ends the step as declined.
  if (status != bnd::message::ResponseStatus::ResponseStatusOk &&
      status != bnd::message::ResponseStatus::ResponseStatusAccepted) {
    log->Warn("signing request declined",
              {{"sdk_id", sdkId}, {"response_status", static_cast<std::int64_t>(status)}});
    return std::unexpected(errors::Error("signing request declined"));
  }
  const auto payloads = response->Payloads();
  if (!payloads) {
    log->Warn("failed to decode signing response", {{"error", payloads.error().Message()}});
    return fromBinding(payloads.error());
  }
  std::optional<bnd::identity::Operation> operation;
  // Payloads of other types are skipped, and a later identity operation replaces an earlier one:
  // with a different payload, then operations A and B, B is kept and checked below. An identity
  // payload that cannot be read rejects the whole response.
  for (const auto& payload : *payloads) {
    if (payload.PayloadType() != bnd::message::SigningPayloadType::SigningPayloadIdentityDocumentOperation) continue;
    const auto documentOperation = payload.AsIdentityDocumentOperation();
    if (!documentOperation) {
      log->Warn("failed to decode signing response", {{"error", documentOperation.error().Message()}});
      return fromBinding(documentOperation.error());
    }
    operation.emplace(documentOperation->Operation());
  }
  if (!operation) {
    log->Warn("no identity document operation found in signing response");
    return std::unexpected(errors::Error("no identity document operation found in signing response"));
  }

  // The grant must carry a signature, verified with the key, of a key of the developer's
  // identity that holds the invocation role (the request named the first of them; the app may
  // answer with any), so that no one but the developer can hand the SDK a grant.
  const auto developerDocument = account.IdentityResolve(*developer);
  if (!developerDocument) {
    log->Error("failed to resolve developer identity", {{"error", developerDocument.error().Message()}});
    return fromBinding(developerDocument.error());
  }
  // The keys come from a fresh resolve, so the signature is judged by the roles the developer's
  // document shows now, not by those it had when the request was made.
  const auto keys = developerDocument->SigningKeysWithRoles(bnd::identity::RoleInvocation);
  // With no invocation keys any_of yields false, so an identity without such a key is refused
  // rather than passed.
  const bool developerSigned = std::any_of(keys.begin(), keys.end(), [&](const auto& key) { return operation->VerifySigner(key); });
  if (!developerSigned) {
    log->Warn("signing response not signed by the developer's invocation key", {{"sdk_id", sdkId}});
    return std::unexpected(errors::Error("signing response not signed by the developer's invocation key"));
  }

  const auto appAddress = addressOf(app->DocumentAddress, "application document address");
  if (!appAddress) {
    log->Error("failed to create account pairing response content", {{"error", appAddress.error().text()}});
    return std::unexpected(appAddress.error());
  }
  // The builder is a named variable so that ResponseTo can be called on its own before the chain.
  // The id bytes are a view of sdk.RequestID, which must not change before Finish.
  auto builder = bnd::message::NewAccountPairingResponse();
  // Names the message id stored when the SDK's request was accepted, which ties this response to
  // that request.
  builder.ResponseTo(bytesOf(sdk.RequestID));
  auto pairingResponse = builder.Status(bnd::message::ResponseStatus::ResponseStatusCreated)
                             .DocumentAddress(*appAddress)
                             .Operation(*operation)
                             .Finish();
  if (!pairingResponse) {
    log->Error("failed to create account pairing response content", {{"error", pairingResponse.error().Message()}});
    return fromBinding(pairingResponse.error());
  }
  // The response goes to the record's SDK address, the same one that the pairing request's sender
  // and requested address had to match.
  auto to = addressOf(sdk.Address, "SDK address");
  if (!to) {
    log->Error("failed to send account pairing response",
               {{"sdk_id", sdkId}, {"sdk_address", sdk.Address}, {"error", to.error().text()}});
    return std::unexpected(to.error());
  }
  detail::PairingResponse made{std::move(*to), std::move(*pairingResponse)};
  // Set last, once both the recipient and the content exist, so "paired" is never saved without a
  // grant ready to send.
  sdk.Status = kPaired;
  log->Debug("updated SDK status to paired");
  return made;
}

// Returns the binding's own outcome rather than a converted error, because Continue needs the
// original status to decide whether the grant was stored for sending. It relies on
// confirmOperation having checked, with the same dependencies, that the client is present.
bnd::Outcome PairingWorkflow::sendPairingResponse(const Dependencies& deps, const models::SDK& sdk,
                                                  const detail::PairingResponse& response) {
  const auto log = vumo::Structured();
  const std::string sdkId = sdk.ID.to_string();
  // The request id is raw bytes, so it is turned into hex to be readable in the log.
  log->Debug("sending account pairing response",
             {{"sdk_id", sdkId}, {"sdk_address", sdk.Address}, {"request_id", hexOf(sdk.RequestID)}});
  if (auto sent = deps.VumoClient->GetAccount(sdk.Environment).MessageSend(response.to, response.content); !sent) {
    log->Error("failed to send account pairing response",
               {{"sdk_id", sdkId}, {"sdk_address", sdk.Address}, {"error", sent.error().Message()}});
    return sent;
  }
  log->Debug("account pairing response sent successfully");
  return {};
}

}  // namespace zub::sdk
