#pragma once

// What the console does with each message its two accounts receive: introductions become
// inbox address records, login answers go to the login service, pairing requests and signed
// operations go to the workflows that asked for them.

#include <string>

#include "internal/vumo/client.hpp"

namespace zub::vumo {

class NetworkDispatch final : public MessageDispatch {
 public:
  void Dispatch(Account& account, const std::string& environment, const bnd::event::Message& message,
                const Config& config) override;
};

// `environment` is "production" or "sandbox".
void processIntroduction(Account& account, const bnd::event::Message& message, const std::string& environment,
                         const Config& config);
void processDiscoveryResponse(const bnd::event::Message& message, const Config& config);
void processPairingRequest(const bnd::event::Message& message, const Config& config);
void processCredentialPresentationResponse(const bnd::event::Message& message, const Config& config);
void processSigningResponse(const bnd::event::Message& message, const Config& config);

// The address part (third ":"-separated field) of a decentralised-identifier text.
Result<std::string> getDevAddress(const std::string& claim);

// The word carried for a signing response's status.
std::string StatusWord(bnd::message::ResponseStatus status);

}  // namespace zub::vumo
