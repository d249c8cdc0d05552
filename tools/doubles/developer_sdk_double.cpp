/*
 * Plays the developer's side of a pairing over its own account. PairingCode() hands out an offer
 * as text; after that the exchange is driven by what arrives on the worker: a welcome is accepted,
 * a discovery response triggers the pairing request, and the pairing response is stored. The ids
 * and the response are written through record() and read under state_mutex_, so callers can wait
 * for the outcome from another thread. Steps that fail on the worker have no caller to return to
 * and end up in Failures().
 */
#include "developer_sdk_double.hpp"

#include <vumo.h>

#include "identity/role.hpp"
#include "message/discovery.hpp"

namespace vumo::doubles {
namespace {

using binding::message::ContentType;
using binding::message::ResponseStatus;
namespace message = binding::message;

}  // namespace

Expected<std::unique_ptr<DeveloperSdkDouble>> DeveloperSdkDouble::Create(const Settings& settings) {
  std::unique_ptr<DeveloperSdkDouble> sdk(new DeveloperSdkDouble());
  sdk->validity_ = settings.validity;
  if (auto opened = sdk->open(settings.devnet, settings.store_path, settings.storage_key); !opened)
    return std::unexpected(opened.error());
  // Last, because the handlers use validity_ and the opened account.
  sdk->startAnswering();
  return sdk;
}

DeveloperSdkDouble::~DeveloperSdkDouble() { close(); }

Expected<std::string> DeveloperSdkDouble::PairingCode() {
  // One expiry serves both the offer and the request that carries it, so neither outlasts the
  // other.
  const TimePoint expires = network_now() + validity_;
  auto offer = account().ConnectionNegotiateOutOfBand(InboxAddress(), expires);
  if (!offer) return std::unexpected(describe("offer", offer.error()));
  auto request = message::NewDiscoveryRequest().KeyPackage(*offer).Expires(expires).Finish();
  if (!request) return std::unexpected(describe("discovery request", request.error()));
  const binding::event::AnonymousMessage wrapped = binding::event::NewAnonymousMessage(*request);
  auto text = wrapped.EncodeToString();
  if (!text) return std::unexpected(describe("pairing code", text.error()));
  // Reached only when the text exists. Both ids change under one lock, and a failed call leaves
  // those of the previous code in place.
  record([&] {
    code_id_ = wrapped.ID();
    discovery_id_ = request->ID();
  });
  return std::move(*text);
}

std::optional<Bytes> DeveloperSdkDouble::PairingCodeId() const {
  std::lock_guard lock(state_mutex_);
  return code_id_;
}

std::optional<Bytes> DeveloperSdkDouble::DiscoveryRequestId() const {
  std::lock_guard lock(state_mutex_);
  return discovery_id_;
}

std::optional<Bytes> DeveloperSdkDouble::PairingRequestId() const {
  std::lock_guard lock(state_mutex_);
  return pairing_request_id_;
}

void DeveloperSdkDouble::onWelcome(binding::event::Welcome welcome) {
  // Joining the group is all a welcome leads to; the pairing request waits for the discovery
  // response, which arrives as a message.
  if (auto accepted = account().ConnectionAccept(InboxAddress(), welcome.CryptoWelcome()); !accepted)
    fail(describe("accept", accepted.error()));
}

void DeveloperSdkDouble::onMessage(binding::event::Message message) {
  switch (binding::event::ContentTypeOf(message)) {
    case ContentType::ContentTypeDiscoveryResponse:
      askForPairing(message);
      break;
    case ContentType::ContentTypeAccountPairingResponse:
      recordPairing(message);
      break;
    default:
      break;
  }
}

void DeveloperSdkDouble::askForPairing(const binding::event::Message& received) {
  // Decoding only confirms the kind of content. Nothing is read from the result, so the pairing
  // request follows whatever status the response has.
  auto response = message::DecodeDiscoveryResponse(received.Content());
  if (!response) return fail(describe("discovery response", response.error()));
  auto* builder = vumo_message_content_account_pairing_request_builder_init();
  vumo_message_content_account_pairing_request_builder_address(builder, PairingKey().native());
  vumo_message_content_account_pairing_request_builder_roles(builder, kPairingRoles);
  // The builder takes whole seconds since the epoch. Rounding down drops a fraction, so the expiry
  // is never later than validity_ from now.
  vumo_message_content_account_pairing_request_builder_expires(
      builder, std::chrono::floor<std::chrono::seconds>(network_now() + validity_).time_since_epoch().count());
  vumo_message_content* made = nullptr;
  const vumo_status status = vumo_message_content_account_pairing_request_builder_finish(builder, &made);
  // Released before the status is checked, so the early return below leaves no builder behind.
  vumo_message_content_account_pairing_request_builder_destroy(builder);
  if (auto checked = binding::check(status); !checked)
    return fail(describe("pairing request", checked.error()));
  const message::Content request = message::newContent(made);
  if (auto sent = account().MessageSend(reply_address(received, InboxAddress()), request); !sent)
    return fail(describe("send pairing request", sent.error()));
  // Set only after the send succeeded: a value in PairingRequestId() means that a request went
  // out.
  record([&] { pairing_request_id_ = request.ID(); });
}

void DeveloperSdkDouble::recordPairing(const binding::event::Message& received) {
  vumo_message_content_account_pairing_response* response = nullptr;
  if (auto checked = binding::check(
          vumo_message_content_as_account_pairing_response(received.Content().native(), &response));
      !checked) {
    return fail(describe("pairing response", checked.error()));
  }
  // The parts are copied out before the response is destroyed. A part whose getter returns null
  // keeps its default: no id, an empty address text or a null operation.
  Pairing pairing;
  pairing.status = static_cast<ResponseStatus>(vumo_message_content_account_pairing_response_status(response));
  if (const std::uint8_t* id = vumo_message_content_account_pairing_response_response_to(response))
    pairing.response_to = Bytes(id, id + binding::kMessageIdLength);
  if (auto* address = vumo_message_content_account_pairing_response_document_address(response))
    pairing.document_address = binding::signing::newSigningPublicKey(address).String();
  if (auto* operation = vumo_message_content_account_pairing_response_operation(response))
    pairing.operation = std::make_shared<const binding::identity::Operation>(binding::identity::newOperation(operation));
  vumo_message_content_account_pairing_response_destroy(response);
  // A later response replaces an earlier one.
  record([&] { pairing_ = std::move(pairing); });
}

std::optional<DeveloperSdkDouble::Pairing> DeveloperSdkDouble::WaitForPairing(std::chrono::milliseconds timeout) const {
  std::optional<Pairing> found;
  waitFor(
      [&] {
        // Copied while the lock is held, so the caller gets a snapshot. On a timeout `found` stays
        // empty.
        if (pairing_) found = *pairing_;
        return found.has_value();
      },
      timeout);
  return found;
}

bool DeveloperSdkDouble::GrantsPairingKey(const binding::identity::Operation& operation) const {
  const binding::Bytes key = PairingKey().Bytes();
  // One grant has to carry the key and all the roles; roles spread over two grants of the same key
  // are not added up.
  for (const auto& action : operation.Actions()) {
    if (action.Action() != binding::identity::Action::ActionGrant) continue;
    const auto embedded = action.Embedded();
    if (!embedded) continue;
    const auto granted = embedded->Address();
    // 69 is 64 + 4 + 1, and all three bits must be set. Roles of 71 pass, since 71 & 69 is 69;
    // roles of 68 do not, since 68 & 69 is 68.
    if (granted && granted->Bytes() == key && (action.Roles() & kPairingRoles) == kPairingRoles) return true;
  }
  return false;
}

}  // namespace vumo::doubles
