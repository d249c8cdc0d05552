/*
 * Supplies the checks and record updates that a pairing step is built from: loading the
 * application, parsing stored addresses, vetting the SDK's request and writing the record back. A
 * step changes the SDK record in memory, and saveStep then stores it on condition that the stored
 * status is still the one the step started from. Once "paired" is stored and sending the grant
 * fails, sentNothing decides whether the grant is lost, and failUnsentGrant then moves the record
 * to "failed". Failures come back as results, and most log texts take a caller's prefix.
 */
#include <cstdio>

#include "internal/encoding/encoding.hpp"
#include "internal/services/errors.hpp"
#include "internal/workflow/sdk/workflow.hpp"

namespace zub::sdk::detail {

namespace bnd = ::vumo::binding;

// The lookup has two layers: the outer result is a database failure, the inner optional a missing
// row. Each becomes an error of its own, so a caller that gets a value has a real application.
Result<models::App> loadApp(repositories::AppRepository& repo, const models::SDK& sdk) {
  if (sdk.AppID.is_nil()) return std::unexpected(errors::Error("SDK record names no application"));
  auto app = repo.GetByID(sdk.AppID);
  if (!app) return std::unexpected(services::FromDatabase(app.error()));
  if (!*app) return std::unexpected(errors::Error("application " + sdk.AppID.to_string() + " not found"));
  return std::move(**app);
}

// The word in what names the address in the error text, so an empty "SDK address" yields "no SDK
// address".
Result<bnd::signing::PublicKey> addressOf(const std::string& text, const char* what) {
  if (text.empty()) return std::unexpected(errors::Error(std::string("no ") + what));
  auto address = bnd::signing::FromAddress(text);
  if (!address) return std::unexpected(errors::Error(std::string("invalid ") + what + ": \"" + text + "\""));
  return std::move(*address);
}

// The sender and the address inside the request must both match the record's SDK address. If SDK A
// sends a request naming B, the first check passes and the second refuses it, so the grant cannot
// be asked for on behalf of another key.
Result<bnd::signing::PublicKey> checkedPairingRequester(const models::SDK& sdk, const Message& message,
                                                        const bnd::message::AccountPairingRequest& request) {
  auto requested = request.Address();
  if (!requested) return std::unexpected(errors::Error("account pairing request carries no address"));
  const auto own = addressOf(sdk.Address, "SDK address");
  if (!own) return std::unexpected(own.error());
  if (!message.FromAddress().Matches(*own)) {
    return std::unexpected(errors::Error("account pairing request not sent by the SDK"));
  }
  if (!requested->Matches(*own)) {
    return std::unexpected(errors::Error("account pairing request names another address than the SDK's"));
  }
  return std::move(*requested);
}

// Takes raw bytes held in a string, such as sdk.RequestID: a 20-byte id becomes 40 hex characters.
std::string hexOf(const std::string& raw) {
  return encoding::HexEncode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

std::string workflowAddr(const void* self) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", self);
  return text;
}

// Decodes the request, checks who asks and for which address, then checks the id. The record is
// changed only after all of these have passed, so a refused request leaves it as it was.
Result<bnd::signing::PublicKey> acceptPairingRequest(models::SDK& sdk, const Message& message,
                                                     const std::string& prefix) {
  const auto log = vumo::Structured();
  const auto request = bnd::message::DecodeAccountPairingRequest(message.Content());
  if (!request) {
    log->Error(prefix + "failed to decode account pairing request", {{"error", request.error().Message()}});
    return fromBinding(request.error());
  }
  auto requester = checkedPairingRequester(sdk, message, *request);
  if (!requester) {
    log->Warn(prefix + "refused account pairing request", {{"sdk_id", sdk.ID.to_string()},
                                                           {"sdk_address", sdk.Address},
                                                           {"from_address", message.FromAddress().String()},
                                                           {"error", requester.error().text()}});
    return std::unexpected(requester.error());
  }
  const auto id = message.ID();
  if (!id || id->size() != kMessageIdLength) {
    log->Error(prefix + "failed to decode account pairing request", {{"error", "message carries no 20-byte id"}});
    return std::unexpected(errors::Error("account pairing request carries no 20-byte id"));
  }
  log->Debug(prefix + "decoded pairing request successfully", {{"pairing_address", requester->String()}});
  // Kept as raw bytes, not hex, because the pairing response later hands these same bytes back as
  // the id it answers.
  sdk.RequestID.assign(reinterpret_cast<const char*>(id->data()), id->size());
  sdk.PairingRequestAddress = requester->String();
  return requester;
}

// True means stored. False means the stored record no longer had readStatus, so the step's changes
// are dropped and the caller must not act on them; an error is a database failure.
Result<bool> saveStep(repositories::SDKRepository& repo, models::SDK& sdk, const std::string& readStatus,
                      const std::string& prefix) {
  auto saved = repo.UpdateFromStatus(sdk, readStatus);
  if (!saved) return std::unexpected(services::FromDatabase(saved.error()));
  if (*saved) return true;
  vumo::Structured()->Debug(prefix + "SDK record moved while its pairing step ran, step dropped",
                            {{"sdk_id", sdk.ID.to_string()}, {"read_status", readStatus}, {"step_status", sdk.Status}});
  // The caller's copy is replaced with what is stored now. If this read fails or finds no row, sdk
  // still holds the dropped step's values.
  if (auto stored = repo.GetByID(sdk.ID); stored && *stored) sdk = std::move(**stored);
  return false;
}

// The statuses listed here count as a message that may still go out, so the answer is false. A
// connection timeout therefore leaves a record "paired", while an error that carries no status, or
// another status, counts as nothing sent.
bool sentNothing(const bnd::status::Error& error) {
  if (!error.IsStatus()) return true;
  switch (error.Status()) {
    case STATUS_ACCOUNT_NOT_CONFIGURED:
    case STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT:
    case STATUS_KEY_PAIR_DATA_INCORRECT_LENGTH:
    case STATUS_WEBSOCKET_TOKEN_UNSUPPORTED:
      return false;
    default:
      return true;
  }
}

// Must follow a save that stored "paired", since that is the status this write expects to replace.
// The result is saveStep's own: false tells the caller that the record has moved on and "failed"
// was not written.
Result<bool> failUnsentGrant(repositories::SDKRepository& repo, models::SDK& sdk, const bnd::status::Error& error,
                             const std::string& prefix) {
  sdk.Status = kFailed;
  auto saved = saveStep(repo, sdk, kPaired, prefix);
  if (saved && *saved) {
    vumo::Structured()->Warn(prefix + "SDK pairing failed: its grant could not be sent",
                             {{"sdk_id", sdk.ID.to_string()}, {"app_id", sdk.AppID.to_string()},
                              {"error", error.Message()}});
  }
  return saved;
}

}  // namespace zub::sdk::detail
