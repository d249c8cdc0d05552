#pragma once

// The login service's network as the console targets stand it in: the QR code of a login
// always carries `requestId`, and every presented credential is taken as trusted and every
// claimed identity as holding the key, so that an input reaches the login service's own
// checks instead of stopping at the network's.

#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "internal/services/auth/auth_service.hpp"

namespace console_fuzz {

class StandInLoginNetwork final : public zub::services::LoginNetwork {
 public:
  explicit StandInLoginNetwork(::vumo::binding::Bytes requestId) : requestId_(std::move(requestId)) {}

  zub::vumo::Result<zub::vumo::DiscoveryQR> GetDiscoveryRequestQR() override {
    return zub::vumo::DiscoveryQR{requestId_, {1, 2, 3}};
  }
  zub::vumo::Result<void> SendCredentialPresentationRequest(const zub::vumo::Address&) override { return {}; }
  zub::vumo::Result<std::vector<::vumo::binding::credential::VerifiableCredential>> TrustedCredentials(
      const ::vumo::binding::credential::Address&,
      std::span<const ::vumo::binding::credential::VerifiablePresentation> presentations) override {
    std::vector<::vumo::binding::credential::VerifiableCredential> all;
    for (const auto& presentation : presentations) {
      for (auto& credential : presentation.Credentials()) all.push_back(std::move(credential));
    }
    return all;
  }
  zub::vumo::Result<bool> IdentityHoldsKey(const zub::vumo::Address&, const zub::vumo::Address&,
                                           std::chrono::system_clock::time_point) override {
    return true;
  }

 private:
  ::vumo::binding::Bytes requestId_;
};

}  // namespace console_fuzz
