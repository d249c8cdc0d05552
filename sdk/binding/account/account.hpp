#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vumo.h>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "credential/registry.hpp"
#include "crypto/key_package.hpp"
#include "event/event.hpp"
#include "exchange/public_key.hpp"
#include "identity/document.hpp"
#include "identity/operation.hpp"
#include "internal/convert.hpp"
#include "message/content.hpp"
#include "object/object.hpp"
#include "signing/public_key.hpp"
#include "status/error.hpp"
#include "token/token.hpp"
#include "platform/attestation.hpp"

namespace vumo::binding::account {

// The values of vumo_log_level; 0 means LOG_ERROR.
using LogLevel = std::uint32_t;

// The URLs of the network's rpc service, object store and message relay.
struct Target {
  std::string Rpc;
  std::string Object;
  std::string Message;
};

// The two process-wide endpoint sets.
extern const Target TargetSandbox;
extern const Target TargetProduction;

class Account;

// The console's handlers; each may be absent. They run on the account's callback threads.
// An event counts as accepted once its handler has returned. An exception out of OnMessage,
// OnCommit, OnKeyPackage, OnProposal or OnWelcome is logged at LOG_ERROR (the handler and the
// conversation) and the handler is called again with the same event after 100 ms, doubling
// up to 5 s, until it returns; its conversation's later events wait behind it. A handler
// still throwing when the account is closed leaves its event stored, unaccepted: it comes
// again, first of its conversation, once an account is opened on the same store. An
// exception out of another handler is dropped.
struct Callbacks {
  std::function<void(Account&)> OnConnect;
  // The error is empty for reason 0.
  std::function<void(Account&, std::optional<status::Error>)> OnDisconnect;
  std::function<void(Account&, event::Reference)> OnAcknowledgement;
  std::function<void(Account&, event::Reference, status::Error)> OnError;
  std::function<void(Account&, event::Message)> OnMessage;
  std::function<void(Account&, event::Commit)> OnCommit;
  std::function<void(Account&, event::KeyPackage)> OnKeyPackage;
  std::function<void(Account&, event::Proposal)> OnProposal;
  std::function<void(Account&, event::Welcome)> OnWelcome;

 private:
  friend class Account;
  // Asked for a platform attestation over a hash; internal to the account package.
  std::function<platform::Attestation(Account&, const Bytes&)> onIntegrity;
};

struct Config {
  bool SkipReady = false;
  bool SkipSetup = false;
  Bytes StorageKey;
  std::string StoragePath;
  // None means TargetSandbox.
  std::optional<Target> Environment;
  account::LogLevel LogLevel = 0;
  account::Callbacks Callbacks;
  // How long creation waits for the account to become ready before it gives up.
  std::chrono::milliseconds ReadyTimeout{std::chrono::seconds(60)};
};

// Whether the existing store at `path` opens with `key` as Configure keys it, found out without
// changing the file or a journal beside it: false when not one of its pages reads with the key
// (made with another key, or no store at all); the status error of whatever else keeps it from
// opening (a missing file: STATUS_STORAGE_CANT_OPEN).
Result<bool> StoreOpensWithKey(const std::string& path, std::span<const std::uint8_t> key);

// One network account of the SDK. Made by New and kept registered for the callbacks; every
// operation blocks its caller until the flat interface answers.
class Account {
 public:
  static Result<std::shared_ptr<Account>> New(Config cfg);
  // A native account that is not configured yet: Configure configures it, once.
  static std::shared_ptr<Account> Init();

  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();

  // New and Configure hold the store (a flock on the file "<store>.lock" beside it) until
  // Close, or once an inbox handler still running at Close has returned and its event is
  // retired, or the process's end: a store
  // another account holds, in this process or another, answers STATUS_STORAGE_LOCKED and is
  // left untouched.
  Outcome Configure(Config cfg);
  // The pairing code to show, or none when the account has none.
  Result<std::optional<std::string>> SDKPairingCode();
  Outcome Close();

  const Config& config() const noexcept { return config_; }
  bool ready() const noexcept { return status_.load() != 0; }
  vumo_account* native() const noexcept { return account_; }

  // Keys
  Result<signing::PublicKey> KeychainSigningCreate();
  Result<signing::PublicKey> KeychainSigningImport(std::span<const std::uint8_t> seed);
  Result<exchange::PublicKey> KeychainExchangeCreate();
  Result<std::vector<signing::PublicKey>> KeychainSigningAssociatedWith(const signing::PublicKey& address,
                                                                        std::uint64_t roles);
  Result<std::vector<signing::PublicKey>> KeychainSigningAssociatedTo(const signing::PublicKey& address);

  // Identities
  Result<std::vector<signing::PublicKey>> IdentityList();
  Result<identity::Document> IdentityResolve(const signing::PublicKey& address);
  Outcome IdentityExecute(const identity::Operation& operation);
  Outcome IdentitySign(identity::Operation& operation);

  // Credentials
  Result<credential::VerifiableCredential> CredentialIssue(const credential::Credential& unverifiedCredential);
  Result<std::vector<credential::VerifiableCredential>> CredentialGraphValidFor(
      const credential::Address& address, const credential::TrustedIssuerRegistry& registry,
      std::span<const credential::VerifiablePresentation> presentations);
  Outcome CredentialStore(const credential::VerifiableCredential& verifiedCredential);
  Result<std::vector<credential::VerifiableCredential>> CredentialLookup();
  Result<std::vector<credential::VerifiableCredential>> CredentialLookupByIssuer(const signing::PublicKey& issuer);
  Result<std::vector<credential::VerifiableCredential>> CredentialLookupByBearer(const signing::PublicKey& bearer);
  Result<std::vector<credential::VerifiableCredential>> CredentialLookupByCredentialType(
      std::span<const std::string> credentialType);
  Result<std::vector<credential::VerifiableCredential>> CredentialLookupByCredentialHash(
      std::span<const std::uint8_t> credentialHash);
  Result<std::vector<credential::VerifiableCredential>> CredentialSharedWithAddress(
      const signing::PublicKey& withAddress);
  Result<std::vector<credential::VerifiableCredential>> CredentialSharedWithAddressByCredentialType(
      const signing::PublicKey& withAddress, std::span<const std::string> credentialType);
  Outcome CredentialExchangeTrack(const signing::PublicKey& withAddress,
                                  const credential::VerifiableCredential& credential,
                                  const credential::License& underLicense);
  Result<std::vector<credential::Exchange>> CredentialExchangeLog();
  Result<std::vector<credential::Exchange>> CredentialExchangeLogWithAddress(const signing::PublicKey& withAddress);
  Result<std::vector<credential::Exchange>> CredentialExchangeLogCredential(
      const credential::VerifiableCredential& verifiableCredential);

  // Presentations
  Result<credential::VerifiablePresentation> PresentationIssue(const credential::Presentation& presentation);
  Outcome PresentationSign(credential::VerifiablePresentation& verifiedPresentation);
  Outcome PresentationStore(const credential::VerifiablePresentation& verifiedPresentation);
  Result<std::vector<credential::VerifiablePresentation>> PresentationLookupByHolder(const signing::PublicKey& holder);
  Result<std::vector<credential::VerifiablePresentation>> PresentationLookupByPresentationType(
      std::span<const std::string> presentationType);

  // Tokens
  Outcome TokenStore(const signing::PublicKey& fromAddress, const signing::PublicKey& toAddress,
                     const signing::PublicKey& forAddress, const token::Token& token);

  // Inboxes, groups and connections
  Result<signing::PublicKey> InboxOpen();
  Result<signing::PublicKey> InboxOpenWithExpiry(TimePoint expires);
  Outcome InboxClose(const signing::PublicKey& address);
  Result<std::vector<signing::PublicKey>> InboxList();
  Result<signing::PublicKey> GroupWith(const signing::PublicKey& withAddress);
  Result<signing::PublicKey> GroupMemberAs(const signing::PublicKey& groupAddress);
  Outcome ConnectionNegotiate(const signing::PublicKey& asAddress, const signing::PublicKey& withAddress,
                              TimePoint expires);
  Result<crypto::KeyPackage> ConnectionNegotiateOutOfBand(const signing::PublicKey& asAddress, TimePoint expires);
  Result<signing::PublicKey> ConnectionEstablish(const signing::PublicKey& asAddress,
                                                 const crypto::KeyPackage& keyPackage);
  Result<signing::PublicKey> ConnectionAccept(const signing::PublicKey& asAddress, const crypto::Welcome& welcome);

  // Messages and notifications
  Outcome MessageSend(const signing::PublicKey& toAddress, const message::Content& content);
  Outcome NotificationSend(const signing::PublicKey& toAddress, const message::ContentSummary& summary);

  // Objects
  Outcome ObjectUpload(const object::Object& object, bool persistLocally);
  Outcome ObjectDownload(object::Object& object);
  // An object of at most `maxSize` bytes: a larger one fails (STATUS_HTTP_STATUS_PAYLOAD_TOO_LARGE) and
  // no more of it than that is ever fetched.
  Outcome ObjectDownload(object::Object& object, std::size_t maxSize);
  Outcome ObjectStore(const object::Object& object);
  Result<object::Object> ObjectRetrieve(std::span<const std::uint8_t> hash);

  // Small stored values
  Result<std::vector<std::string>> ValueKeys(std::span<const std::string> prefix = {});
  Result<Bytes> ValueLookup(std::string_view key);
  Outcome ValueStore(std::string_view key, std::span<const std::uint8_t> value);
  Outcome ValueStoreWithExpiry(std::string_view key, std::span<const std::uint8_t> value, TimePoint expires);
  Outcome ValueRemove(std::string_view key);

 private:
  friend struct Bridge;

  Account() = default;

  static const std::function<platform::Attestation(Account&, const Bytes&)>& integrityHandler(
      const account::Callbacks& callbacks) {
    return callbacks.onIntegrity;
  }

  // Steps of configuration shared by New and Configure, which began at `started`; the
  // handler record is already taken.
  Outcome configureNative(std::chrono::steady_clock::time_point started);
  // Waits for the ready flag until `deadline`, logging while it waits.
  Outcome waitReady(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point deadline);
  // Shuts the account down, waiting for that no later than `deadline`.
  void closeBy(std::chrono::steady_clock::time_point deadline);
  // Started by the connect bridge while the account is not ready.
  void startFirstConnectionTask();
  void firstConnection();
  void endTask();
  // The binding's own lines, at or below the configured level.
  void logLine(LogLevel level, const std::string& text) const;
  void setReady();
  // Stops the first-connection tasks and waits until none runs.
  void stopTasks();

  vumo_account* account_ = nullptr;
  account::Callbacks callbacks_;
  Config config_;
  // 0 until the account is ready, then 1; never back to 0.
  std::atomic<std::int32_t> status_{0};

  // Serialises Close, so that the native account is destroyed once.
  std::mutex closing_;
  // The account's own shared owner, for the table and the first-connection task.
  std::weak_ptr<Account> self_;
  // True once a handler record was taken: a later Configure is refused.
  bool configured_ = false;
  // Guards the fields below; signalled when the ready flag is set or a task ends.
  std::mutex mutex_;
  std::condition_variable changed_;
  // First-connection tasks running; they end when `stopping_` is set.
  int tasks_ = 0;
  bool stopping_ = false;
};

}  // namespace vumo::binding::account
