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
#include <utility>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "internal/domain/dto/auth.hpp"
#include "internal/interfaces/inbox_address_repository.hpp"
#include "internal/interfaces/user_repository.hpp"
#include "internal/services/auth_events.hpp"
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
  // Whether `key` is a key of the identity `document` (its document resolved from the network)
  // at `at`: granted by then and not revoked.
  virtual vumo::Result<bool> IdentityHoldsKey(const vumo::Address& document, const vumo::Address& key,
                                              std::chrono::system_clock::time_point at) = 0;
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

// Wakes the poller at the test's command instead of on the login's changes and deadline.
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
  // The ticker of the service's one poller; none means the poller wakes when a response is
  // recorded, when a stream starts watching its login, and when the next login's time is up.
  std::function<std::unique_ptr<AuthTicker>()> newTicker;
  // How long a login waits for its scan and answer, from its QR code.
  std::chrono::milliseconds loginLimit{std::chrono::seconds(120)};
  // Pending logins held at once; a login over it is refused (ErrTooManyLogins).
  std::size_t maxPendingLogins = 1000;
  // Threads that run the logins' network and database steps (QR codes of restarts,
  // credential requests, completions), so that the poller never waits on one login's network:
  // a slow step holds up its own login, and others only once this many are slow at once.
  std::size_t stepWorkers = 8;
};

class AuthService final : public vumo::ResponseHandler, public AuthFlow {
 public:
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
  bool AwaitsIntroduction(const vumo::Address& sender, const vumo::Address& group) override;

  vumo::Result<std::string> GenerateJWT(const std::string& documentAddress, const std::string& responderAddress) const;

  // Pending logins right now (tests and diagnostics).
  std::size_t PendingLogins() const;
  // Waits until no login step is queued or running (tests).
  void WaitStepsIdle() { steps.WaitIdle(); }

 private:
  // The pending logins' changes, counted, for the one poller to wake on.
  class loginSignal {
   public:
    void Notify();
    // Until a change after the one `seen` counts, `stop`, or `bound` passes; false on `stop`.
    bool Wait(std::stop_token stop, std::uint64_t& seen, std::chrono::steady_clock::duration bound);

   private:
    std::mutex mutex_;  // guards changes_
    std::condition_variable_any changed_;
    std::uint64_t changes_ = 0;
  };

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
    // The app answered the credential presentation request in this login's conversation with
    // "Not Acceptable": the poller restarts this login on its own stream.
    bool declined = false;
  };

  // One login's work that a tick found due, taken from its pending login.
  struct loginStep;

  std::chrono::system_clock::time_point now() const;
  std::shared_ptr<LoginNetwork> network() const;
  // The restart of a declined login: a new pending login (no stream polls it), its request id
  // and the restart event with its QR code; nothing when no QR code could be made.
  std::optional<std::pair<bnd::Bytes, dto::AuthResponse>> restart();
  // Whether the responder is shown to control the document address its introduction claimed;
  // the reason when not.
  std::optional<std::string> audienceRefused(const std::string& documentAddress, const vumo::Address& responder);
  // The e-mail address of the credential presentation: nothing when no trusted e-mail
  // credential of the responder carries it; `notText` when the claim is not a text.
  std::optional<std::string> getCredential(const vumo::Address& responder,
                                          const std::vector<bnd::credential::VerifiablePresentation>& presentations,
                                          const std::string& credentialType, bool& notText);
  void removeExpired();
  // The poller: one thread for every pending login, woken by the ticker or by `wake`.
  void poll(std::stop_token stop);
  // How long the poller may sleep: until just past the next watched login's limit.
  std::chrono::steady_clock::duration untilNextDeadline() const;
  void tick();
  // On a step worker: the network and database work of one login's step.
  void runStep(const loginStep& step);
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

  loginSignal wake;
  // Keyed by login: one login's steps run in the order the poller found them.
  vumo::KeyedExecutor steps;
  std::once_flag pollerStarted;
  // Last member: stopped and joined before the rest goes.
  std::jthread poller;
};

}  // namespace zub::services
