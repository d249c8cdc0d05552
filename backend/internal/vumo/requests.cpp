// The two requests of an administrator's login, both made by the production account.

#include <chrono>

#include "event/event.hpp"
#include "internal/vumo/client.hpp"
#include "message/discovery.hpp"
#include "message/presentation_request.hpp"

namespace zub::vumo {

namespace {

// Covers the key package and the request that carries it alike: 300 seconds is five minutes, so a
// code made at 10:00:00 lapses at about 10:05:00.
constexpr auto kDiscoveryLifetime = std::chrono::seconds(300);

using bnd::message::ComparisonOperator;

}  // namespace

// Negotiates a key package on the client's inbox, wraps it in a discovery request and draws that
// as an SVG QR code. The image goes back together with the request's id, so the pair describes one
// and the same request.
Result<DiscoveryQR> Client::GetDiscoveryRequestQR() const {
  const auto offer = account_->ConnectionNegotiateOutOfBand(*inbox_, Now() + kDiscoveryLifetime);
  if (!offer) {
    Stderr().Error("failed to generate key package", {{"error", offer.error().Message()}});
    return std::unexpected(FromBinding(offer.error()));
  }
  const auto request = bnd::message::NewDiscoveryRequest().KeyPackage(*offer).Expires(Now() + kDiscoveryLifetime).Finish();
  if (!request) {
    Stderr().Error("failed to build discovery request", {{"error", request.error().Message()}});
    return std::unexpected(FromBinding(request.error()));
  }
  const auto shown = bnd::event::NewAnonymousMessage(*request);
  auto qr = shown.EncodeToQR(bnd::event::QREncoding::QR_SVG);
  if (!qr) return std::unexpected(FromBinding(qr.error()));
  // The id is read from the request content, not from the anonymous message around it. A request
  // without one is an error even though the image is already made.
  const auto id = request->ID();
  if (!id) return std::unexpected(errors::Error("discovery request has no id"));
  return DiscoveryQR{*id, std::move(*qr)};
}

// The lambda gathers the binding's errors under one result type, so encoding failures are logged
// and converted in one place. Success means that the account took the message for sending; the
// recipient's answer is not awaited here.
Result<void> Client::SendCredentialPresentationRequest(const Address& recipient) const {
  const auto build = []() -> bnd::Result<bnd::message::Content> {
    auto email =
        bnd::message::NewCredentialPresentationDetailParameter(ComparisonOperator::OperatorNotEquals, "emailAddress", "");
    if (!email) return std::unexpected(email.error());
    auto liveness = bnd::message::NewCredentialPresentationDetailParameter(ComparisonOperator::OperatorNotEquals,
                                                                           "sourceImageHash", "");
    if (!liveness) return std::unexpected(liveness.error());
    // Each span views a single local parameter of the lambda, so Finish has to run while both
    // locals are still alive, as it does in this statement.
    return bnd::message::NewCredentialPresentationRequest()
        .Type({"VerifiablePresentation", "CustomPresentation"})
        .Details({"VerifiableCredential", "EmailCredential"}, std::span(&*email, 1))
        .Details({"VerifiableCredential", "LivenessCredential"}, std::span(&*liveness, 1))
        .Finish();
  };
  const auto request = build();
  if (!request) {
    Stderr().Error("failed to encode credential request message", {{"error", request.error().Message()}});
    return std::unexpected(FromBinding(request.error()));
  }
  if (const auto sent = account_->MessageSend(recipient, *request); !sent) {
    Stderr().Error("failed to send credential request message", {{"error", sent.error().Message()}});
    return std::unexpected(FromBinding(sent.error()));
  }
  return {};
}

}  // namespace zub::vumo
