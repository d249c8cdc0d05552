#pragma once

// The one object through which the console acts on the Vumo network: its production and
// sandbox accounts, their inboxes, and the callbacks through which they deliver incoming
// traffic. The console reaches the SDK only through the binding.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "account/account.hpp"
#include "event/event.hpp"
#include "identity/operation.hpp"
#include "internal/domain/auth/context.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/sdk_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/logging/logging.hpp"
#include "internal/services/errors.hpp"
#include "internal/services/workflows.hpp"
#include "message/discovery.hpp"
#include "message/presentation_request.hpp"
#include "signing/public_key.hpp"

namespace zub::vumo {

namespace bnd = ::vumo::binding;

using Address = bnd::signing::PublicKey;
using Account = bnd::account::Account;
template <class T>
using Result = std::expected<T, errors::Error>;

class Client;

// The process's second log: standard error, fixed at info; a fatal line ends the process.
class StderrLogger {
 public:
  explicit StderrLogger(std::FILE* out) : logger_(out, logging::Level::Info), out_(out) {}
  const logging::Logger& log() const { return logger_; }
  void Debug(std::string_view m, std::initializer_list<logging::Attr> a = {}) const { logger_.Debug(m, a); }
  void Info(std::string_view m, std::initializer_list<logging::Attr> a = {}) const { logger_.Info(m, a); }
  void Warn(std::string_view m, std::initializer_list<logging::Attr> a = {}) const { logger_.Warn(m, a); }
  void Error(std::string_view m, std::initializer_list<logging::Attr> a = {}) const { logger_.Error(m, a); }
  [[noreturn]] void Fatal(std::string_view m, std::initializer_list<logging::Attr> a = {}) const;

 private:
  logging::Logger logger_;
  std::FILE* out_;
};

const StderrLogger& Stderr();
// The structured logger of the process (standard output until start-up installs its own).
std::shared_ptr<const logging::Logger> Structured();

// Receiver of discovery and credential presentation responses (the login service).
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  virtual void HandleDiscoveryResponse(const bnd::Bytes& requestId, const Address& sender, const Address& recipient,
                                       const bnd::message::DiscoveryResponse& response) = 0;
  virtual void HandleCredentialVerificationResponse(const bnd::Bytes& messageId, const Address& recipient,
                                                    const bnd::message::CredentialPresentationResponse& response) = 0;
  // Whether a login still pending was answered by `sender` in the conversation `group`: only
  // such an app's introduction is answered with the console's own.
  virtual bool AwaitsIntroduction(const Address& sender, const Address& group) = 0;
  virtual void SetVumoClient(std::shared_ptr<Client> client) = 0;
};

// A signing request with its signed answer.
class EntityResponse {
 public:
  virtual ~EntityResponse() = default;
  virtual const Address* GetDeveloperAddress() const = 0;
  virtual const Address* GetDocumentAddress() const = 0;
  virtual const bnd::identity::Operation* GetOperation() const = 0;
  virtual std::string GetOperationHash() const = 0;
  virtual std::string GetRequestID() const = 0;
  virtual std::string GetStatus() const = 0;
};

// Receiver of signing responses for setup runs (the setup workflow).
class WorkflowManager {
 public:
  virtual ~WorkflowManager() = default;
  virtual Result<void> Continue(const auth::Context& context, const std::string& sender,
                                const EntityResponse& response) = 0;
  virtual void SetVumoClient(std::shared_ptr<Client> client) = 0;
};

// Receiver of SDK pairing messages (the pairing delegator).
class SDKWorkflowManager {
 public:
  virtual ~SDKWorkflowManager() = default;
  virtual Result<void> Continue(const auth::Context& context, models::SDK& sdk,
                                std::span<const bnd::event::Message> messages) = 0;
  virtual void SetVumoClient(std::shared_ptr<Client> client) = 0;
};

// The endpoint sets of an environment name: production account first, sandbox account second.
struct Endpoints {
  bnd::account::Target Production;
  bnd::account::Target Sandbox;
};

struct Config;

// Handles one incoming message of an account; runs off the account's callback thread, one
// message at a time per sender, in the order the sender's messages arrived.
class MessageDispatch {
 public:
  virtual ~MessageDispatch() = default;
  // `environment` is "production" or "sandbox"; `config` a snapshot taken for this message.
  virtual void Dispatch(Account& account, const std::string& environment, const bnd::event::Message& message,
                        const Config& config) = 0;
};

// Logs each message's arrival and handles nothing.
class ArrivalOnlyDispatch final : public MessageDispatch {
 public:
  void Dispatch(Account& account, const std::string& environment, const bnd::event::Message& message,
                const Config& config) override;
};

// Input of NewClient and, once NewClient has filled the last four fields, the record the
// message handlers get a snapshot of.
struct Config {
  std::string StorageKey;   // standard base64 of the 32-byte store key of both accounts
  std::string StoragePath;  // the production store; the sandbox store adds "-sandbox"
  std::string Environment;
  std::shared_ptr<ResponseHandler> Handler;
  std::shared_ptr<zub::vumo::WorkflowManager> WorkflowManager;
  std::shared_ptr<zub::vumo::SDKWorkflowManager> SDKWorkflowManager;
  std::shared_ptr<repositories::InboxAddressRepository> InboxAddressRepo;
  std::shared_ptr<repositories::SetupRepository> SetupRepo;
  std::shared_ptr<repositories::SDKRepository> SDKRepo;
  std::shared_ptr<repositories::AppRepository> AppRepo;

  // Filled by NewClient.
  std::shared_ptr<const Address> InboxAddress;
  std::shared_ptr<const Address> SandboxInboxAddress;
  std::shared_ptr<Account> ProductionAccount;
  std::shared_ptr<Account> SandboxAccount;

  // Where "test", "develop" and "development" point; none means the fixed loopback ports.
  std::optional<bnd::account::Target> LoopbackEndpoints;
  // Where "production" (and an unknown name) points; none means the binding's built-in sets.
  std::optional<Endpoints> DeploymentEndpoints;
  // The handler of incoming messages; none means the console's own (NetworkDispatch).
  std::shared_ptr<MessageDispatch> Dispatch;
  // The current time; none means the system clock.
  std::function<bnd::TimePoint()> Clock;
  // Workers that run the incoming traffic off the accounts' callback threads.
  std::size_t CallbackWorkers = 4;
};

// Unknown names (matched exactly) give the production sets, after a warn line. The production
// sets are `deployment` when given, else the binding's TargetProduction and TargetSandbox.
Endpoints EndpointsFor(const std::string& environment,
                       const std::optional<bnd::account::Target>& loopback = std::nullopt,
                       const std::optional<Endpoints>& deployment = std::nullopt);

// Runs tasks on a fixed pool of threads, one at a time per key and in the order they were
// submitted for that key; different keys run in parallel.
class KeyedExecutor {
 public:
  explicit KeyedExecutor(std::size_t workers);
  // Drops what has not started and waits for the running tasks.
  ~KeyedExecutor();
  KeyedExecutor(const KeyedExecutor&) = delete;
  KeyedExecutor& operator=(const KeyedExecutor&) = delete;

  void Submit(const std::string& key, std::function<void()> task);
  // Waits until no task is queued or running.
  void WaitIdle();

 private:
  // Shared with the workers, so that a worker that drops the last owner of the executor from
  // inside a task still has its queues when the task returns.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<std::string, std::deque<std::function<void()>>> pending;
    std::unordered_set<std::string> running;
    std::deque<std::string> ready;  // keys with a queued task and none running
    std::size_t busy = 0;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// The state the accounts' callbacks share with the client: the published configuration and
// the executor. Callbacks hold it weakly, so the client owns it.
class Shared {
 public:
  Shared(Config base, std::size_t workers) : config_(std::make_shared<const Config>(std::move(base))), executor(workers) {}
  std::shared_ptr<const Config> Snapshot() const;
  // Replaces the record as a whole: a reader sees all of a record or none of it.
  void Publish(std::shared_ptr<const Config> record);
  // The account of an environment once NewClient has it; waits for it, none when abandoned.
  std::shared_ptr<Account> WaitAccount(bool sandbox);
  void SetAccount(bool sandbox, std::shared_ptr<Account> account);
  void Abandon();

  mutable std::mutex mutex;
  std::condition_variable accountsChanged;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<Account> production, sandbox;
  bool abandoned = false;
  // Last member: stopped before the accounts are released.
  KeyedExecutor executor;
};

// One finished or incoming signing request.
class Entity final : public EntityResponse {
 public:
  // The entity of an incoming signing response, bound to no client.
  Entity() = default;

  std::string RequestID;
  std::shared_ptr<const Address> DeveloperAddress;
  std::shared_ptr<const Address> DocumentAddress;
  std::shared_ptr<const bnd::identity::Operation> Operation;
  std::string OperationHash;
  std::string Status;

  const Address* GetDeveloperAddress() const override { return DeveloperAddress.get(); }
  const Address* GetDocumentAddress() const override { return DocumentAddress.get(); }
  const bnd::identity::Operation* GetOperation() const override { return Operation.get(); }
  std::string GetOperationHash() const override { return OperationHash; }
  std::string GetRequestID() const override { return RequestID; }
  std::string GetStatus() const override { return Status; }

 private:
  friend class Client;
  Entity(const Client* client, const std::string& storagePath);
  Result<void> grantInvocationPermissionToDeveloper(const Address& administrator, const Address& group,
                                                    const std::string& environment,
                                                    const std::function<Result<void>(const EntityResponse&)>& beforeSend);
  Result<Address> createSharedIdentifier(const std::string& environment);
  Result<Address> getDeveloperInvocationKey(const Address& administrator, const std::string& environment);
  Result<bnd::identity::Operation> buildGrantOperation(const Address& sharedIdentifier, const Address& administrator,
                                                       const Address& invocationKey, const std::string& environment);
  Result<void> sendSigningRequest(const Address& administrator, const Address& group, const Address& sharedIdentifier,
                                  const bnd::identity::Operation& operation, const std::string& environment,
                                  const std::function<Result<void>(const EntityResponse&)>& beforeSend);

  const Client* client_ = nullptr;
};

// Results of the login QR request.
struct DiscoveryQR {
  bnd::Bytes RequestID;
  bnd::Bytes QRCode;
};

// The sandbox account's store, beside the production account's at `storagePath`.
inline std::string SandboxStoragePath(const std::string& storagePath) { return storagePath + "-sandbox"; }

// What the two stores NewClient opens (production, then sandbox) tell of `storageKey` (as in
// Config), found out without writing to either.
struct StoreKeyCheck {
  // The first store that exists and of which not one page reads under the key: it was made with
  // another key, or it is no store at all (random bytes, zeros), which the file cannot tell
  // apart. Any other failure of a store (some pages read, others are damaged) gives none:
  // NewClient meets it and reports it as it is.
  std::optional<std::string> NotOnePageReads;
  // Whether an existing store opens with the key: the key is the one the stores were made with.
  bool SomeStoreOpens = false;
};
StoreKeyCheck CheckStoresWithKey(const std::string& storageKey, const std::string& storagePath);

// NewClient's failure when another process holds one of the stores; the text names the store.
const errors::Error& ErrStoreInUse();

class Client final : public services::IntroductionSender {
 public:
  static Result<std::shared_ptr<Client>> NewClient(Config config);

  Account& GetAccount(const std::string& environment) const;
  const Address& GetInbox() const { return *inbox_; }
  const Address& GetInbox(const std::string& environment) const;
  Result<void> Close();
  // The configuration the handlers see right now.
  std::shared_ptr<const Config> Snapshot() const { return shared_->Snapshot(); }
  // Waits until the callbacks have no work queued or running.
  void WaitCallbacksIdle() { shared_->executor.WaitIdle(); }

  // Login requests.
  Result<DiscoveryQR> GetDiscoveryRequestQR() const;
  Result<void> SendCredentialPresentationRequest(const Address& recipient) const;

  // Introductions.
  Result<void> SendIntroduction(const auth::Context& context, const std::string& recipientAddress,
                                const std::string& environment, const std::string& name) override;
  Result<void> SendIntroduction(const Address& recipient, const std::string& environment,
                                const std::string& name) const;

  // SDK pairing steps; each changes only the given record.
  Result<void> ProcessSDKPairingRequest(models::SDK& sdk) const;
  Result<void> SendDiscoveryResponse(models::SDK& sdk) const;
  Result<void> RespondToPairingRequest(models::SDK& sdk) const;

  // Identity operations of the organisation setup.
  // Called with the finished request (every field set) before it is sent; an error from it
  // aborts the grant unsent, so the caller can record the request before any answer arrives.
  using BeforeSend = std::function<Result<void>(const EntityResponse&)>;
  // Builds a grant of a new shared identity to the administrator of `address` (their document
  // address as the inbox address record names it), co-signed by the console and to be co-signed
  // by the administrator's invocation key, and sends it to the administrator as a signing request.
  Result<std::shared_ptr<EntityResponse>> GrantInvocationPermissionToDeveloper(const std::string& address,
                                                                               const std::string& environment,
                                                                               const BeforeSend& beforeSend = {}) const;
  // Whether `operation` carries a signature of an invocation-role key of the administrator of
  // `address` (resolved in `environment` as the grant resolves it); an error when the
  // administrator or their identity cannot be found.
  Result<bool> SignedByAdministrator(const std::string& address, const std::string& environment,
                                     const bnd::identity::Operation& operation) const;
  // Whether `sender` is a key the administrator of `address` (resolved in `environment` as the
  // grant resolves it) holds now: only then does an answer from it speak for the administrator.
  Result<bool> SentByAdministrator(const std::string& address, const std::string& environment,
                                   const Address& sender) const;
  Result<void> ExecuteSignedOperation(const EntityResponse* entity, const std::string& environment) const;
  // The key is given back even when the submission fails.
  std::pair<std::optional<Address>, Result<void>> CreateSelfSignedIdentity(const auth::Context& context,
                                                                          const std::string& environment) const;

  bnd::TimePoint Now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

 private:
  friend class Entity;
  Client() = default;
  // The administrator's document and group addresses of an environment, from their inbox record.
  Result<std::pair<Address, Address>> administratorOf(const std::string& address, const std::string& environment) const;

  std::shared_ptr<Account> account_;
  std::shared_ptr<Account> sandboxAccount_;
  std::shared_ptr<const Address> inbox_;
  std::shared_ptr<const Address> sandboxInbox_;
  std::shared_ptr<ResponseHandler> handler_;
  std::string storagePath_;
  std::function<bnd::TimePoint()> clock_;

 public:
  std::shared_ptr<repositories::InboxAddressRepository> InboxAddressRepo;
  std::shared_ptr<repositories::SDKRepository> SDKRepo;
  std::shared_ptr<repositories::AppRepository> AppRepo;
  std::shared_ptr<repositories::SetupRepository> SetupRepo;

 private:
  std::shared_ptr<Shared> shared_;
};

// Sent after a production introduction: the console's admin application credential, issued
// about both its inboxes, and an introduction of the console back to the sender.
void sendAdminApplicationCredential(Account& account, const bnd::event::Message& message, const Config& config);

// A second owner's copy of an address.
inline std::shared_ptr<const Address> ShareAddress(const Address& address) {
  return std::make_shared<const Address>(*bnd::signing::FromAddress(address.String()));
}

// "sandbox" exactly.
inline bool IsSandbox(const std::string& environment) { return environment == "sandbox"; }

// An error of the binding as a console error.
errors::Error FromBinding(const bnd::status::Error& error);

// Whether `key` is a key of the identity `document` at `at` (granted by then, not yet revoked),
// its document resolved from the network of `account`: the proof that whoever holds `key`
// speaks for that identity.
Result<bool> IdentityHoldsKey(Account& account, const Address& document, const Address& key, bnd::TimePoint at);

}  // namespace zub::vumo
