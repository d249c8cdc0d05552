#pragma once

// The administrator's QR login: a pending login per login stream, the network client's QR code
// and credential presentation request, the check of the presented e-mail credential, the
// console user, and the session token, reported as a sequence of login events.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "internal/domain/dto/auth.hpp"
#include "internal/interfaces/inbox_address_repository.hpp"
#include "internal/interfaces/user_repository.hpp"
#include "internal/services/auth_events.hpp"
#include "internal/services/background_tasks.hpp"
#include "internal/vumo/client.hpp"

namespace zub::services {

namespace bnd = ::vumo::binding;

// What the login needs of the network: the production account's two login requests and the
// check of presented credentials against the trusted issuers of the console's environment.
class LoginNetwork {
 public:
  virtual ~LoginNetwork() = default;
  virtual vumo::Result<vumo::DiscoveryQR> GetDiscoveryRequestQR() = 0;
  virtual vumo::Result<void> SendCredentialPresentationRequest(const vumo::Address& recipient) = 0;
  // The credentials of the presentations that the credential graph proves valid for
  // `subject`: signed by an issuer the registry trusts for their type, inside their validity
  // period, held by `subject`.
  virtual vumo::Result<std::vector<bnd::credential::VerifiableCredential>> TrustedCredentials(
      const bnd::credential::Address& subject, std::span<const bnd::credential::VerifiablePresentation> presentations) = 0;
};

// The trusted issuer registry of an environment: the development environments ("test",
// "develop", "development") trust the devnet's development issuer (its 66-character address;
// none trusts nobody) for e-mail and liveness credentials; "sandbox" and every other
// environment keep the binding's built-in registries of the sandbox and production networks.
bnd::credential::TrustedIssuerRegistry LoginIssuerRegistry(const std::string& environment,
                                                           const std::string& developmentIssuer);
// A signing address as 66 hexadecimal characters.
bool ValidIssuerAddress(const std::string& text);
// True for "test", "develop" and "development".
bool IsDevelopmentEnvironment(const std::string& environment);
// The network client's production account as the login's network.
std::shared_ptr<LoginNetwork> ClientLoginNetwork(std::shared_ptr<vumo::Client> client, std::string environment,
                                                 std::string developmentIssuer);

// Waits for the poller's next tick.
class AuthTicker {
 public:
  virtual ~AuthTicker() = default;
  // False when `stop` came first.
  virtual bool Wait(std::stop_token stop) = 0;
};

struct AuthServiceOptions {
  // The console's network environment and the development issuer's address (see LoginIssuerRegistry).
  std::string environment;
  std::string developmentIssuer;
  // The host of the placeholder dynamic link.
  std::string dynamicLinkHost = "vumo.link";
  // The current time; none means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The ticker of the service's one poller; none means a 500 ms ticker on the steady clock.
  std::function<std::unique_ptr<AuthTicker>()> newTicker;
  // How long a login waits for its scan and answer, from its QR code.
  std::chrono::milliseconds loginLimit{std::chrono::seconds(120)};
  // Pending logins held at once; a login over it is refused (ErrTooManyLogins).
  std::size_t maxPendingLogins = 1000;
};

class AuthService final : public vumo::ResponseHandler, public AuthFlow {
 public:
  static constexpr std::chrono::milliseconds kTick{500};
  static constexpr std::chrono::seconds kLoginLimit{120};

  AuthService(std::shared_ptr<interfaces::UserRepository> userRepo,
              std::shared_ptr<interfaces::InboxAddressRepository> inboxAddressRepo, std::string jwtSecret,
              AuthServiceOptions options = {});
  ~AuthService() override;
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  void SetVumoClient(std::shared_ptr<vumo::Client> client) override;
  // Replaces the network the login uses (SetVumoClient sets the client's).
  void SetLoginNetwork(std::shared_ptr<LoginNetwork> network);

  Result<AuthData> GenerateAuthData() override;
  void WatchAuth(const bnd::Bytes& requestId, AuthEventSink sink) override;
  void AbandonAuth(const bnd::Bytes& requestId) override;
  std::chrono::milliseconds LoginLimit() const override { return options_.loginLimit; }
  // WatchAuth for a caller that waits on its own thread: hands the login's events to `events`
  // until one ends it, or until `context` stops, which abandons the login.
  void ProcessAuth(std::stop_token context, const bnd::Bytes& requestId, std::shared_ptr<AuthEventQueue> events);

  void HandleDiscoveryResponse(const bnd::Bytes& requestId, const vumo::Address& sender, const vumo::Address& recipient,
                               const bnd::message::DiscoveryResponse& response) override;
  void HandleCredentialVerificationResponse(const bnd::Bytes& messageId, const vumo::Address& recipient,
                                            const bnd::message::CredentialPresentationResponse& response) override;

  vumo::Result<std::string> GenerateJWT(const std::string& documentAddress, const std::string& responderAddress) const;
  // The stream that receives the restart event.
  void SetEventsChannel(AuthEventSink events);

  // Pending logins right now (tests and diagnostics).
  std::size_t PendingLogins() const;
  // Waits until the restarts started so far have ended.
  void WaitRestarts() { restarts_.Wait(); }

 private:
  // Binding values are single-owner handles: a pending login keeps shared, read-only copies,
  // which the poller takes under the read lock and uses after letting it go.
  struct authIntent {
    std::shared_ptr<const vumo::Address> responderAddress;
    std::shared_ptr<const vumo::Address> groupAddress;
    std::chrono::system_clock::time_point issuedAt;
    // The recorded discovery response: the id of the request it answers.
    std::optional<bnd::Bytes> response;
    bool connected = false;
    // The recorded credential presentation response: its presentations (none when they do not read).
    std::shared_ptr<const std::vector<bnd::credential::VerifiablePresentation>> credResponse;
    std::optional<models::InboxAddress> inboxAddress;
    AuthEventSink sink;  // where its events go, once its stream watches it
  };

  std::chrono::system_clock::time_point now() const;
  std::shared_ptr<LoginNetwork> network() const;
  void sendEvent(const dto::AuthResponse& event);
  void restart();
  // The e-mail address of the credential presentation: nothing when no trusted e-mail
  // credential of the responder carries it; `notText` when the claim is not a text.
  std::optional<std::string> getCredential(const vumo::Address& responder,
                                          const std::vector<bnd::credential::VerifiablePresentation>& presentations,
                                          const std::string& credentialType, bool& notText);
  void removeExpired();
  // The poller: one thread for every pending login, woken by the ticker.
  void poll(std::stop_token stop);
  void tick();
  void complete(std::shared_ptr<const vumo::Address> responder,
                std::shared_ptr<const std::vector<bnd::credential::VerifiablePresentation>> presentations,
                std::optional<models::InboxAddress> inbox, const AuthEventSink& send);

  std::shared_ptr<interfaces::UserRepository> userRepo;
  std::shared_ptr<interfaces::InboxAddressRepository> inboxAddressRepo;
  const std::string jwtSecret;
  const AuthServiceOptions options_;

  mutable std::mutex networkMu;  // guards loginNetwork
  std::shared_ptr<LoginNetwork> loginNetwork;

  mutable std::shared_mutex mu;  // guards intents and every pending login's fields
  std::unordered_map<std::string, authIntent> intents;
  std::size_t reserved = 0;  // logins counted against the cap while their QR code is made

  mutable std::shared_mutex eventsMu;  // guards events
  AuthEventSink events;

  std::once_flag pollerStarted;
  std::jthread poller;

  // Restarts run here, never on the thread that delivered the response. Last member: its
  // destructor waits for them while the rest still exists.
  BackgroundTasks restarts_;
};

}  // namespace zub::services
