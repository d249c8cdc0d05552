#pragma once

// A developer's SDK instance asking the console to pair it: it shows a pairing code (an
// out-of-band offer of its inbox, wrapped as a discovery request), joins the group the console
// opens with it, asks for the pairing once the console has answered its discovery request,
// and records the console's account pairing response.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "account_double.hpp"
#include "identity/operation.hpp"
#include "message/enums.hpp"

namespace vumo::doubles {

class DeveloperSdkDouble final : public AccountDouble {
 public:
  struct Settings {
    Endpoints devnet;
    std::string store_path;
    Bytes storage_key = Bytes(32, 0x73);
    // How long the pairing code's offer and the pairing request stay valid.
    std::chrono::seconds validity{600};
  };

  // The console's account pairing response as received.
  struct Pairing {
    binding::message::ResponseStatus status = binding::message::ResponseStatus::ResponseStatusUnknown;
    std::optional<Bytes> response_to;
    std::string document_address;  // its text; empty when there is none
    std::shared_ptr<const binding::identity::Operation> operation;
  };

  static Expected<std::unique_ptr<DeveloperSdkDouble>> Create(const Settings& settings);
  ~DeveloperSdkDouble() override;

  // A new pairing code each call: the text form of an anonymous message carrying a discovery
  // request with a fresh key package of the inbox.
  Expected<std::string> PairingCode();
  // The id of the anonymous message of the last pairing code, and of the content it carries.
  std::optional<Bytes> PairingCodeId() const;
  std::optional<Bytes> DiscoveryRequestId() const;

  // The roles the pairing request asks for: verification, authentication and messaging.
  static constexpr std::uint64_t kPairingRoles = 69;
  // The key the pairing request names (the inbox address) and the request's content id once sent.
  const binding::signing::PublicKey& PairingKey() const { return InboxAddress(); }
  std::optional<Bytes> PairingRequestId() const;

  // The pairing response, waiting for it up to `timeout`.
  std::optional<Pairing> WaitForPairing(std::chrono::milliseconds timeout) const;
  // Whether the operation of a pairing response grants the pairing key the requested roles.
  bool GrantsPairingKey(const binding::identity::Operation& operation) const;

 private:
  DeveloperSdkDouble() = default;
  void onMessage(binding::event::Message message) override;
  void onWelcome(binding::event::Welcome welcome) override;
  void askForPairing(const binding::event::Message& message);
  void recordPairing(const binding::event::Message& message);

  std::chrono::seconds validity_{600};
  // Guarded by state_mutex_.
  std::optional<Bytes> code_id_;
  std::optional<Bytes> discovery_id_;
  std::optional<Bytes> pairing_request_id_;
  std::optional<Pairing> pairing_;
};

}  // namespace vumo::doubles
