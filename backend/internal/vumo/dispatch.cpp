/*
 * Sends each received message down one path, chosen first by environment and then by content type.
 * Dispatch makes that choice, and the handlers below it decode the content, check that what they
 * need is present, and pass the result to the handler, repositories or workflow managers held in
 * Config. Nothing is reported back to the caller: a message that cannot be used ends in a log line
 * and an early return. Answers are tied to earlier requests by message ids, which become hex text
 * wherever a repository is searched.
 */
#include "internal/vumo/dispatch.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "credential/presentation.hpp"
#include "internal/encoding/encoding.hpp"
#include "message/account_pairing.hpp"
#include "message/introduction.hpp"
#include "message/presentation_request.hpp"
#include "message/signing.hpp"

namespace zub::vumo {

namespace {

using bnd::message::ContentType;

// An absent id turns into an empty string. Log lines can therefore take one as it is, and
// processSigningResponse covers a missing request id with a single empty() test.
std::string idText(const std::optional<bnd::Bytes>& id) { return id ? encoding::HexEncode(*id) : std::string(); }

}  // namespace

// The same word goes into log lines and into Entity.Status, so a workflow that reads the status
// sees the text that was logged for it.
std::string StatusWord(bnd::message::ResponseStatus status) { return std::string(bnd::message::String(status)); }

// Splits on every colon and returns the third field, ignoring later ones: "a:b:c" and "a:b:c:d"
// both give "c". Empty fields count as fields, so "a:b:" succeeds with an empty string, while
// "a:b" has two parts and is an error.
Result<std::string> getDevAddress(const std::string& claim) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const auto at = claim.find(':', from);
    // The last field has no colon after it, so npos takes the rest of the text. After a trailing
    // colon, from equals the length of claim, which substr accepts and answers with an empty
    // string.
    parts.push_back(claim.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  if (parts.size() < 3) {
    Stderr().Warn("invalid production address format", {{"address", claim}});
    return std::unexpected(errors::Error("invalid production address format"));
  }
  return parts[2];
}

// Whatever IsSandbox does not accept is handled as production. The two sides share most handlers
// but differ twice: only production follows an introduction with a credential, and only production
// acts on discovery responses.
void NetworkDispatch::Dispatch(Account& account, const std::string& environment, const bnd::event::Message& message,
                               const Config& config) {
  const std::string from = message.FromAddress().String();
  const std::string to = message.ToAddress().String();
  const ContentType kind = bnd::event::ContentTypeOf(message);
  const StderrLogger& log = Stderr();
  if (!IsSandbox(environment)) {
    Structured()->Info("OnMessage received", {{"from", from}, {"to", to}});
    switch (kind) {
      case ContentType::ContentTypeIntroduction:
        // Runs for each production introduction, whether or not a login is waiting; only the
        // credential below depends on that. The fixed word means the callee sees "production"
        // whatever non-sandbox text was passed in.
        processIntroduction(account, message, "production", config);
        // A code scanned after the dialog replaced it, or an app that never answered a login,
        // is given no credential of the console's.
        if (config.Handler && config.Handler->AwaitsIntroduction(message.FromAddress(), message.ToAddress())) {
          sendAdminApplicationCredential(account, message, config);
        } else {
          log.Warn("introduction answers no pending login, admin application credential not sent", {{"from", from}});
        }
        break;
      case ContentType::ContentTypeDiscoveryResponse: processDiscoveryResponse(message, config); break;
      case ContentType::ContentTypeAccountPairingRequest: processPairingRequest(message, config); break;
      case ContentType::ContentTypeCredentialPresentationResponse:
        processCredentialPresentationResponse(message, config);
        break;
      case ContentType::ContentTypeSigningResponse: processSigningResponse(message, config); break;
      // Other content types leave no trace beyond the receipt line logged above.
      default: break;
    }
    return;
  }
  log.Info("received sandbox message", {{"from", from}, {"to", to}});
  switch (kind) {
    case ContentType::ContentTypeIntroduction:
      log.Info("---> SANDBOX received introduction");
      processIntroduction(account, message, "sandbox", config);
      break;
    // Sandbox discovery responses stop at this log line, so config.Handler is not told of them.
    case ContentType::ContentTypeDiscoveryResponse:
      log.Info("---> SANDBOX received discovery response... SKIPPING");
      break;
    case ContentType::ContentTypeAccountPairingRequest:
      log.Debug("[SANDBOX] received account pairing request", {{"from", from}, {"to", to}});
      processPairingRequest(message, config);
      break;
    case ContentType::ContentTypeCredentialPresentationResponse:
      log.Info("---> SANDBOX received credential presentation response");
      processCredentialPresentationResponse(message, config);
      break;
    case ContentType::ContentTypeSigningResponse:
      log.Info("---> SANDBOX received signing response");
      processSigningResponse(message, config);
      break;
    default: break;
  }
}

// The handler finds the login by the id in the decoded ResponseTo, not by the id of the message
// itself, which is only logged.
void processDiscoveryResponse(const bnd::event::Message& message, const Config& config) {
  const StderrLogger& log = Stderr();
  log.Info("received response to discovery request", {{"from", message.FromAddress().String()},
                                                       {"to", message.ToAddress().String()},
                                                       {"requestId", idText(message.ID())}});
  const auto response = bnd::message::DecodeDiscoveryResponse(message.Content());
  // Returning the void log call writes the line and leaves the function in one statement; the
  // guards in these handlers all follow this form.
  if (!response) return log.Warn("failed to decode discovery response", {{"error", response.error().Message()}});
  const auto answered = response->ResponseTo();
  log.Info("discoveryResponse", {{"responseTo", idText(answered)}, {"status", StatusWord(response->Status())}});
  // Absent and empty ids are treated alike. This guard also makes the dereference of answered
  // below valid.
  if (!answered || answered->empty()) return log.Info("discovery response answers no request, skipping");
  if (!config.Handler) return log.Warn("no response handler, dropping discovery response");
  config.Handler->HandleDiscoveryResponse(*answered, message.FromAddress(), message.ToAddress(), *response);
}

// Works like processDiscoveryResponse, except that the handler is given message.ID() rather than a
// ResponseTo value, and is not given the sender's address.
void processCredentialPresentationResponse(const bnd::event::Message& message, const Config& config) {
  const StderrLogger& log = Stderr();
  const auto id = message.ID();
  log.Info("received response to credential presentation request", {{"from", message.FromAddress().String()},
                                                                      {"to", message.ToAddress().String()},
                                                                      {"requestId", idText(id)}});
  const auto response = bnd::message::DecodeCredentialPresentationResponse(message.Content());
  if (!response) {
    return log.Warn("failed to decode credential presentation response", {{"error", response.error().Message()}});
  }
  if (!id || id->empty()) return log.Info("credential presentation response has no message id, skipping");
  if (!config.Handler) return log.Warn("no response handler, dropping credential presentation response");
  config.Handler->HandleCredentialVerificationResponse(*id, message.ToAddress(), *response);
}

// Finds the SDK record by the address named inside the request, not by the sender's address, and
// continues that record's workflow with the message.
void processPairingRequest(const bnd::event::Message& message, const Config& config) {
  const StderrLogger& log = Stderr();
  log.Debug("received account pairing request",
            {{"from", message.FromAddress().String()}, {"to", message.ToAddress().String()}});
  const auto request = bnd::message::DecodeAccountPairingRequest(message.Content());
  if (!request) return log.Warn("failed to decode account pairing request", {{"error", request.error().Message()}});
  const auto address = request->Address();
  if (!address) return log.Info("account pairing request names no address, skipping pairing workflow");
  if (!config.SDKRepo) return log.Warn("no SDK repository, skipping pairing workflow");
  const auto found = config.SDKRepo->GetPairingByAddress(address->String());
  // Two different outcomes end here: this test catches a failed query, the next one a query that
  // worked but matched no record.
  if (!found) return log.Info("failed to get SDK, skipping pairing workflow", {{"error", found.error().message}});
  if (!*found) return log.Info("no SDK found, skipping pairing workflow");
  models::SDK sdk = **found;
  log.Debug("continuing pairing workflow", {{"sdk_id", sdk.ID.to_string()}});
  if (!config.SDKWorkflowManager) return log.Warn("no SDK workflow manager, dropping account pairing request");
  // The span points at the caller's message without copying it, so it is valid only as long as
  // that message is.
  const std::span<const bnd::event::Message> only(&message, 1);
  (void)config.SDKWorkflowManager->Continue(auth::Context(), sdk, only);
}

// Works in three stages: read the signed operation, look for an SDK record that made the request,
// and failing that look for a setup record. An SDK workflow gets the raw message, while the setup
// workflow gets an Entity built from the decoded parts.
void processSigningResponse(const bnd::event::Message& message, const Config& config) {
  const StderrLogger& log = Stderr();
  const auto structured = Structured();
  log.Info("received response to signing response",
           {{"from", message.FromAddress().String()}, {"requestId", idText(message.ID())}});
  const auto response = bnd::message::DecodeSigningResponse(message.Content());
  if (!response) return log.Warn("failed to decode signing response", {{"error", response.error().Message()}});
  const std::string requestId = idText(response->ResponseTo());
  const auto status = response->Status();
  // A declined answer carries its payloads unsigned, and a signer that names no key sends
  // none at all; the workflows still have to learn of the refusal, so only an accepted answer
  // needs the signed operation.
  const bool accepted = status == bnd::message::ResponseStatus::ResponseStatusOk ||
                        status == bnd::message::ResponseStatus::ResponseStatusAccepted;
  // Stays null when a refused answer brings no readable operation. The code below must allow for
  // that.
  std::shared_ptr<const bnd::identity::Operation> operation;
  {
    const auto payloads = response->Payloads();
    std::optional<bnd::message::SigningIdentityDocumentOperation> signed_;
    std::string problem;
    if (!payloads) {
      problem = payloads.error().Message();
      log.Warn("failed to decode signing response", {{"error", problem}});
    } else if (payloads->empty()) {
      problem = "no payloads";
      log.Warn("no payloads found in signing response");
    } else {
      // Payloads of other types are passed over, and a later identity operation replaces an
      // earlier one. The first that cannot be read ends the loop.
      for (const auto& payload : *payloads) {
        if (payload.PayloadType() != bnd::message::SigningPayloadType::SigningPayloadIdentityDocumentOperation) continue;
        auto read = payload.AsIdentityDocumentOperation();
        if (!read) {
          problem = read.error().Message();
          log.Warn("failed to decode signing response", {{"error", problem}});
          break;
        }
        signed_.emplace(std::move(*read));
      }
      // The test on problem keeps a read failure from being reported a second time as a missing
      // operation.
      if (problem.empty() && !signed_) {
        problem = "no operation";
        log.Warn("no identity document operation found in signing response");
      }
    }
    if (!problem.empty()) {
      if (accepted) return;
      // A refused answer may hold one readable operation followed by an unreadable one. Clearing
      // signed_ keeps the first from going forward as though the whole set had been read.
      signed_.reset();
    }
    if (signed_) operation = std::make_shared<const bnd::identity::Operation>(signed_->Operation());
  }

  if (requestId.empty()) return log.Info("signing response answers no request, skipping");

  if (!config.SDKRepo || !config.SetupRepo) return log.Warn("no SDK or setup repository, dropping signing response");
  // SDK records are tried first, and a match ends the work without touching the setup records. A
  // failed lookup moves on to the setup lookup just as an empty one does.
  if (const auto sdk = config.SDKRepo->GetBySigningRequestID(requestId); sdk && *sdk) {
    models::SDK record = **sdk;
    structured->Info("continuing SDK workflow", {{"sdk_id", record.ID.to_string()}});
    if (!config.SDKWorkflowManager) return log.Warn("no SDK workflow manager, dropping signing response");
    const std::span<const bnd::event::Message> only(&message, 1);
    (void)config.SDKWorkflowManager->Continue(auth::Context(), record, only);
    return;
  }

  const auto setup = config.SetupRepo->GetByRequestID(requestId);
  if (!setup) {
    return structured->Error("failed to retrieve setup record by request ID during signing response processing",
                             {{"request_id", requestId}, {"error", setup.error().message}});
  }
  if (!*setup) return;
  Entity entity;
  entity.RequestID = requestId;
  // An empty or unreadable address is only warned about. The workflow still continues, with
  // entity.DocumentAddress left unset.
  if ((*setup)->DocumentAddress.empty()) {
    structured->Warn("Setup record retrieved but DocumentAddress is empty",
                     {{"request_id", requestId}, {"setup_id", (*setup)->ID.to_string()}});
  } else if (auto document = bnd::signing::FromAddress((*setup)->DocumentAddress)) {
    entity.DocumentAddress = std::make_shared<const Address>(std::move(*document));
  } else {
    structured->Warn("Setup record carries an unreadable DocumentAddress",
                     {{"request_id", requestId}, {"setup_id", (*setup)->ID.to_string()}});
  }
  // The hash has to be read before the next line moves operation away.
  if (operation) entity.OperationHash = encoding::HexEncode(operation->Hash());
  entity.Operation = std::move(operation);
  entity.Status = StatusWord(status);
  if (!config.WorkflowManager) return log.Warn("no setup workflow manager, dropping signing response");
  if (auto continued = config.WorkflowManager->Continue(auth::Context(), message.FromAddress().String(), entity);
      !continued) {
    structured->Error("failed to continue setup workflow", {{"request_id", requestId}, {"error", continued.error().text()}});
  }
}

}  // namespace zub::vumo
