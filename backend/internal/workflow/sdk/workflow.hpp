#pragma once

// Pairing an SDK instance with an application: a small state machine over the SDK record's
// status, advanced by one Continue call per network event. Between calls nothing runs; all
// state lives in the record.

#include <memory>
#include <mutex>
#include <span>
#include <cstddef>

#include "event/event.hpp"
#include "identity/role.hpp"
#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/notifications/service.hpp"
#include "internal/services/workflows.hpp"
#include "internal/vumo/client.hpp"
#include "message/account_pairing.hpp"

namespace zub::sdk {

using Message = ::vumo::binding::event::Message;
template <class T>
using Result = std::expected<T, errors::Error>;

inline constexpr const char* kCreated = "created";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kPairing = "pairing";
inline constexpr const char* kPaired = "paired";
inline constexpr const char* kFailed = "failed";

struct Dependencies {
  std::shared_ptr<repositories::SDKRepository> SDKRepo;
  std::shared_ptr<repositories::AppRepository> AppRepo;
  std::shared_ptr<repositories::InboxAddressRepository> InboxAddressRepo;
  std::shared_ptr<vumo::Client> VumoClient;
  std::shared_ptr<notifications::Service> NotificationSvc;
};

struct SandboxDependencies {
  std::shared_ptr<repositories::SDKRepository> SDKRepo;
  std::shared_ptr<repositories::AppRepository> AppRepo;
  std::shared_ptr<vumo::Client> VumoClient;
  std::shared_ptr<notifications::Service> NotificationSvc;
};

namespace detail {

// What pairs the SDK: the account pairing response with the grant, and where it goes. A step
// builds it; the workflow sends it only once the record's move to "paired" is stored. A send
// that fails once the account has stored the message in its outbox leaves the record "paired":
// the account sends it on its next connection, so the SDK still gets its grant, and "failed" for
// an SDK that holds a grant could not be undone. A send that fails before that moves the record
// on to "failed" (see failUnsentGrant): nothing will ever hand that SDK its grant.
struct PairingResponse {
  ::vumo::binding::signing::PublicKey to;
  ::vumo::binding::message::Content content;
};

}  // namespace detail

// The network client and the notifier arrive after construction and may be replaced while
// calls run on other threads; each call works on the pair it read at its start.
template <class Deps>
class Collaborators {
 public:
  Collaborators(Deps deps, std::shared_ptr<notifications::Service> notifier)
      : deps_(std::move(deps)), notifier_(std::move(notifier)) {}
  void SetClient(std::shared_ptr<vumo::Client> client) {
    std::lock_guard lock(mutex_);
    deps_.VumoClient = std::move(client);
  }
  void SetNotifier(std::shared_ptr<notifications::Service> notifier) {
    std::lock_guard lock(mutex_);
    notifier_ = std::move(notifier);
  }
  Deps deps() const {
    std::lock_guard lock(mutex_);
    return deps_;
  }
  std::shared_ptr<notifications::Service> notifier() const {
    std::lock_guard lock(mutex_);
    return notifier_;
  }

 private:
  mutable std::mutex mutex_;
  Deps deps_;
  std::shared_ptr<notifications::Service> notifier_;
};

// Production pairing: connect, ask the application's developer to sign a key grant for the
// SDK, hand the signed grant to the SDK ("created" -> "connecting" -> "pairing" -> "paired").
// The grant leaves only once "paired" is stored over the status its step read, so that a record
// the deadline failed meanwhile has sent the SDK nothing that pairs it.
class PairingWorkflow final : public services::PairingWorkflowStarter, public vumo::SDKWorkflowManager {
 public:
  PairingWorkflow(Dependencies deps, std::shared_ptr<notifications::Service> wsHandler)
      : state_(std::move(deps), std::move(wsHandler)) {}

  void SetVumoClient(std::shared_ptr<vumo::Client> client) override { state_.SetClient(std::move(client)); }
  void SetWebsocketHandler(std::shared_ptr<notifications::Service> notifier) { state_.SetNotifier(std::move(notifier)); }

  Result<void> Start(const auth::Context& context, models::SDK& sdk) override;
  // Step failures are logged, not returned: the result is the save's, except for a pairing
  // code that cannot start a pairing (services::ErrInvalidPairingCode).
  Result<void> Continue(const auth::Context& context, models::SDK& sdk, std::span<const Message> messages) override;

 private:
  Result<void> establishConnection(const Dependencies& deps, models::SDK& sdk);
  Result<void> processPairingRequest(const Dependencies& deps, models::SDK& sdk, const Message& message);
  // Checks the developer's answer and builds the grant's pairing response; sends nothing.
  Result<detail::PairingResponse> confirmOperation(const Dependencies& deps, models::SDK& sdk, const Message& message);
  ::vumo::binding::Outcome sendPairingResponse(const Dependencies& deps, const models::SDK& sdk,
                                               const detail::PairingResponse& response);

  Collaborators<Dependencies> state_;
};

// Sandbox pairing: the console holds the application's keys, so it signs the grant itself
// ("created" -> "connecting" -> "paired"). As in production, the grant leaves only once
// "paired" is stored.
class SandboxPairingWorkflow final : public services::PairingWorkflowStarter, public vumo::SDKWorkflowManager {
 public:
  SandboxPairingWorkflow(SandboxDependencies deps, std::shared_ptr<notifications::Service> wsHandler)
      : state_(std::move(deps), std::move(wsHandler)) {}

  void SetVumoClient(std::shared_ptr<vumo::Client> client) override { state_.SetClient(std::move(client)); }
  void SetWebsocketHandler(std::shared_ptr<notifications::Service> notifier) { state_.SetNotifier(std::move(notifier)); }

  Result<void> Start(const auth::Context& context, models::SDK& sdk) override;
  // Step failures are returned and nothing is saved after one.
  Result<void> Continue(const auth::Context& context, models::SDK& sdk, std::span<const Message> messages) override;

 private:
  Result<void> establishConnection(const SandboxDependencies& deps, models::SDK& sdk);
  // Signs the grant and builds its pairing response; sends nothing.
  Result<detail::PairingResponse> processAndConfirmPairing(const SandboxDependencies& deps, models::SDK& sdk,
                                                           const Message& message);
  ::vumo::binding::Outcome sendPairingResponse(const SandboxDependencies& deps, const models::SDK& sdk,
                                               const detail::PairingResponse& response);

  Collaborators<SandboxDependencies> state_;
};

// Hands each continuation to the sandbox workflow for "sandbox" SDKs and to the production one
// for every other environment.
class DelegatingSDKWorkflowManager final : public vumo::SDKWorkflowManager {
 public:
  DelegatingSDKWorkflowManager(std::shared_ptr<PairingWorkflow> prod, std::shared_ptr<SandboxPairingWorkflow> sandbox)
      : prodWorkflow(std::move(prod)), sandboxWorkflow(std::move(sandbox)) {}

  Result<void> Continue(const auth::Context& context, models::SDK& sdk, std::span<const Message> messages) override;
  void SetVumoClient(std::shared_ptr<vumo::Client> client) override;

 private:
  std::shared_ptr<PairingWorkflow> prodWorkflow;
  std::shared_ptr<SandboxPairingWorkflow> sandboxWorkflow;
};

namespace detail {

// The roles an SDK instance's pairing key is granted: verification, authentication, messaging.
inline constexpr ::vumo::binding::identity::Role kPairingRoles = ::vumo::binding::identity::RoleVerification |
                                                                  ::vumo::binding::identity::RoleAuthentication |
                                                                  ::vumo::binding::identity::RoleMessaging;
inline constexpr std::size_t kMessageIdLength = 20;

inline std::unexpected<errors::Error> fromBinding(const ::vumo::binding::status::Error& error) {
  return std::unexpected(vumo::FromBinding(error));
}

// The application of an SDK; a nil id, a failed lookup and a missing record are all failures.
Result<models::App> loadApp(repositories::AppRepository& repo, const models::SDK& sdk);
// Refuses an account pairing request unless it came from the SDK's own address and names that
// address: otherwise anyone who knows the SDK's address could have a key of their own granted.
Result<::vumo::binding::signing::PublicKey> checkedPairingRequester(const models::SDK& sdk, const Message& message,
                                                                    const ::vumo::binding::message::AccountPairingRequest& request);
// Decodes an account pairing request, checks its requester and its 20-byte id, and records both
// on the SDK; `prefix` starts each log line ("" or "sandbox: ").
Result<::vumo::binding::signing::PublicKey> acceptPairingRequest(models::SDK& sdk, const Message& message,
                                                                 const std::string& prefix);
// Saves what a step changed on `sdk` only over `readStatus`, the status the step began from, so
// that no step puts back a status another move (the deadline's "failed" above all) replaced
// meanwhile. Answers false when the record had moved: the step is then dropped, `sdk` holds the
// record as stored (when it still is), and the caller sends and announces nothing further.
Result<bool> saveStep(repositories::SDKRepository& repo, models::SDK& sdk, const std::string& readStatus,
                      const std::string& prefix);
// Whether the account's message send failed before it stored the message in its outbox, from
// where it sends it again on every connection until the relay takes it. The send stores the
// message first and then hands it to the relay: it answers success once it is queued there, and
// also when the relay is down or the account offline. What it can still answer once the message
// is stored: ACCOUNT_NOT_CONFIGURED (the account was shut down meanwhile, as it answers when it
// was shut down before the send began), HTTP_REQUEST_CONNECTION_TIMEOUT (the account closed
// before the message was handed on), KEY_PAIR_DATA_INCORRECT_LENGTH (the relay event could not
// be signed with the stored sender key) and WEBSOCKET_TOKEN_UNSUPPORTED. Those may have left the
// message stored, so they count as sent; every other error, and the binding's own refusal before
// it calls the account, comes only before the outbox write.
bool sentNothing(const ::vumo::binding::status::Error& error);
// Moves a record whose grant was never stored for sending (sentNothing) from "paired" to
// "failed", over "paired" as saveStep saves, and logs why at the level the pairing deadline logs
// its failure with. Answers saveStep's answer; `sdk` then holds what to announce.
Result<bool> failUnsentGrant(repositories::SDKRepository& repo, models::SDK& sdk,
                             const ::vumo::binding::status::Error& error, const std::string& prefix);
Result<::vumo::binding::signing::PublicKey> addressOf(const std::string& text, const char* what);
std::string hexOf(const std::string& raw);
std::string workflowAddr(const void* self);

}  // namespace detail

}  // namespace zub::sdk
