// The network steps of pairing an SDK instance with an application. Each works on the account
// and inbox of the SDK's environment and changes only the record in memory.

#include "event/event.hpp"
#include "identity/role.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/vumo/client.hpp"
#include "message/account_pairing.hpp"
#include "message/discovery.hpp"

namespace zub::vumo {

namespace {

constexpr bnd::identity::Role kPairingRoles =
    bnd::identity::RoleVerification | bnd::identity::RoleAuthentication | bnd::identity::RoleMessaging;
constexpr std::size_t kMessageIdLength = 20;

// Logs the step's line and gives the failure under the same words, so the workflow's record
// of it names the step.
std::unexpected<errors::Error> fail(const char* line, const errors::Error& error) {
  Stderr().Error(line, {{"error", error.text()}});
  return std::unexpected(errors::Error::Wrap(line, error));
}

std::unexpected<errors::Error> fail(const char* line, const bnd::status::Error& error) {
  return fail(line, FromBinding(error));
}

// A code that does not decode is the user's input, not the console's failure: named so that
// the answer can say so.
std::unexpected<errors::Error> badCode(const char* line, const errors::Error& error) {
  return fail(line, errors::Error::WithDetail(services::ErrInvalidPairingCode(), ": " + error.text()));
}
std::unexpected<errors::Error> badCode(const char* line, const bnd::status::Error& error) {
  return badCode(line, FromBinding(error));
}

// The network's refusals of the key package a code carries: it does not decode, or it was not
// made by the identity it names. Both mean the code was changed on its way to the console (a
// character mistyped), so they are the user's to correct like a code that does not decode.
bool refusesTheCode(const bnd::status::Error& error) {
  return error.IsStatus() && (error.Status() == STATUS_MESSAGE_ENCODING_INVALID ||
                              error.Status() == STATUS_WEBSOCKET_PROTOCOL_SENDER_INVALID);
}

Result<Address> addressOf(const std::string& text, const char* what) {
  auto address = bnd::signing::FromAddress(text);
  if (!address) return std::unexpected(errors::Error(std::string("invalid ") + what + ": \"" + text + "\""));
  return std::move(*address);
}

std::span<const std::uint8_t> bytesOf(const std::string& raw) {
  return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

}  // namespace

Result<void> Client::ProcessSDKPairingRequest(models::SDK& sdk) const {
  Stderr().Info("processing SDK pairing request", {{"sdk_id", sdk.ID.to_string()}});
  const auto anonymous = bnd::event::AnonymousMessageDecodeFromString(sdk.Code);
  if (!anonymous) return badCode("failed to decode anonymous message", anonymous.error());
  const auto request = bnd::message::DecodeDiscoveryRequest(anonymous->Content());
  if (!request) return badCode("failed to decode discovery request", request.error());
  const auto keyPackage = request->KeyPackage();
  if (!keyPackage) {
    return badCode("failed to decode discovery request", errors::Error("discovery request carries no key package"));
  }
  const auto id = anonymous->ID();
  if (!id) return badCode("failed to decode anonymous message", errors::Error("anonymous message carries no id"));
  const std::string sender = keyPackage->FromAddress().String();
  const std::string messageId = encoding::HexEncode(*id);
  Stderr().Info("decoded discovery request", {{"from_address", sender}, {"message_id", messageId}});
  sdk.Address = sender;
  sdk.RequestID = messageId;

  const Address& inbox = GetInbox(sdk.Environment);
  Stderr().Info("negotiating connection", {{"from", sender}, {"to", inbox.String()}, {"environment", sdk.Environment}});
  if (auto group = GetAccount(sdk.Environment).ConnectionEstablish(inbox, *keyPackage); !group) {
    if (refusesTheCode(group.error())) return badCode("failed to negotiate connection", group.error());
    return fail("failed to negotiate connection", group.error());
  }
  Stderr().Info("successfully processed SDK pairing request", {{"sdk_id", sdk.ID.to_string()}});
  return {};
}

Result<void> Client::SendDiscoveryResponse(models::SDK& sdk) const {
  Stderr().Info("sending discovery response", {{"sdk_id", sdk.ID.to_string()}, {"request_id", sdk.RequestID}});
  const auto id = encoding::HexDecode(sdk.RequestID);
  if (!id) return fail("failed to decode request id", errors::Error(id.error()));
  auto builder = bnd::message::NewDiscoveryResponse();
  if (id->size() == kMessageIdLength) builder.ResponseTo(bytesOf(*id));
  const auto response = builder.Status(bnd::message::ResponseStatus::ResponseStatusAccepted).Finish();
  if (!response) return fail("failed to create discovery response", response.error());
  const auto to = addressOf(sdk.Address, "SDK address");
  if (!to) return fail("failed to send discovery response", to.error());
  if (auto sent = GetAccount(sdk.Environment).MessageSend(*to, *response); !sent) {
    return fail("failed to send discovery response", sent.error());
  }
  Stderr().Info("successfully sent discovery response", {{"sdk_id", sdk.ID.to_string()}});
  return {};
}

Result<void> Client::RespondToPairingRequest(models::SDK& sdk) const {
  const std::string sdkId = sdk.ID.to_string();
  Stderr().Info("responding to pairing request", {{"sdk_id", sdkId}});
  if (sdk.AppID.is_nil()) return fail("failed to get app", errors::Error("SDK record names no application"));
  const auto app = AppRepo->GetByID(sdk.AppID);
  if (!app) return fail("failed to get app", services::FromDatabase(app.error()));
  if (!*app) return fail("failed to get app", errors::Error("application " + sdk.AppID.to_string() + " not found"));
  const auto document = addressOf((*app)->DocumentAddress, "application document address");
  if (!document) return fail("failed to resolve identity", document.error());
  Account& account = GetAccount(sdk.Environment);
  const auto resolved = account.IdentityResolve(*document);
  if (!resolved) return fail("failed to resolve identity", resolved.error());

  Stderr().Info("creating identity document operation",
                {{"sdk_address", sdk.Address}, {"group_address", (*app)->DocumentAddress}});
  const auto pairingKey = addressOf(sdk.PairingRequestAddress, "pairing request address");
  if (!pairingKey) return fail("failed to sign identity operation", pairingKey.error());
  auto operation = resolved->Create().GrantEmbedded(&*pairingKey, kPairingRoles).SignWith(*document).Finish();
  if (!operation) return fail("failed to sign identity operation", operation.error());
  Stderr().Info("signing identity operation", {{"operation", encoding::HexEncode(operation->Hash())}});
  if (auto signedOk = account.IdentitySign(*operation); !signedOk) {
    return fail("failed to sign identity operation", signedOk.error());
  }

  // The workflow keeps the pairing request's raw 20-byte message id here; any other length
  // is left out of the response rather than read as something else.
  Stderr().Info("creating pairing response", {{"sdk_id", sdkId}, {"request_id", encoding::HexEncode(bytesOf(sdk.RequestID))}});
  auto builder = bnd::message::NewAccountPairingResponse();
  if (sdk.RequestID.size() == kMessageIdLength) builder.ResponseTo(bytesOf(sdk.RequestID));
  const auto response = builder.Status(bnd::message::ResponseStatus::ResponseStatusCreated)
                            .DocumentAddress(*document)
                            .Operation(*operation)
                            .Finish();
  if (!response) return fail("failed to create pairing response", response.error());
  Stderr().Info("sending pairing response", {{"sdk_id", sdkId}, {"request_id", encoding::HexEncode(bytesOf(sdk.RequestID))}});
  const auto to = addressOf(sdk.Address, "SDK address");
  if (!to) return fail("failed to send pairing response", to.error());
  if (auto sent = account.MessageSend(*to, *response); !sent) return fail("failed to send pairing response", sent.error());
  Stderr().Info("successfully responded to pairing request", {{"sdk_id", sdkId}});
  return {};
}

}  // namespace zub::vumo
