#pragma once

// The core record behind an account handle: its runtime, its network identity and, once
// configured, its three network clients, its store and its shutdown signal, each in a slot
// that handlers and tasks share.

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/abandoned.hpp"
#include "account/callbacks.hpp"
#include "account/inbox.hpp"
#include "account/object_operations.hpp"
#include "account/operation.hpp"
#include "account/parts.hpp"
#include "account/process_exit.hpp"
#include "account/shutdown_signal.hpp"
#include "account/slot.hpp"
#include "account/upkeep.hpp"
#include "credential/graph.hpp"
#include "credential/presentation.hpp"
#include "credential/registry.hpp"
#include "crypto/object_encryption.hpp"
#include "hashgraph/operation.hpp"
#include "error/sdk_error.hpp"
#include "log/log.hpp"
#include "message/content.hpp"
#include "message/summary.hpp"
#include "storage/connection.hpp"
#include "token/authenticator.hpp"
#include "token/token.hpp"
#include "transport/object/object_store.hpp"
#include "transport/rpc/rpc.hpp"
#include "transport/websocket/timer.hpp"
#include "transport/websocket/websocket.hpp"

namespace vumo::core::account {

// Settings of the clients that configure builds, the time source of the metrics tracker and
// the settings of the upkeep task.
struct ConfigureOptions {
  transport::rpc::Options rpc;
  transport::object::Options object;
  transport::websocket::WebsocketOptions websocket;
  std::shared_ptr<transport::websocket::Timer> metrics_timer;  // the steady clock when absent
  UpkeepOptions upkeep;
};

class Account {
 public:
  // Unconfigured: a runtime and an empty authenticator.
  Account();
  // Shuts a configured account down (from a thread that is not the account's own), then
  // joins the runtime.
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Makes the account usable, once, blocking the calling thread (up to the rpc client's
  // connect wait). The first configure of the process installs the process-wide log sink:
  // `on_log` receives the lines of every account at most as detailed as `log_level`; later
  // configures keep it. Returns before the relay connection is up.
  // A second configure answers AccountAlreadyConfigured. A configure that fails takes out
  // again what it had put in, so it can be retried. The account holds its store from here
  // until the store is closed (see shutdown): StorageLocked, before the store is opened, when
  // another account of this process or of another holds it.
  Result<void> configure(std::string_view rpc_endpoint, std::string_view object_endpoint,
                         std::string_view message_endpoint, std::string_view storage_path,
                         std::span<const std::uint8_t> storage_key, log::Level log_level, LogCallback on_log,
                         std::shared_ptr<const AccountCallbacks> callbacks, ConfigureOptions options = {});

  // Abandons what is still on the network (rpc calls and object exchanges end at once with
  // their failure, the relay connection closes without waiting long for the relay's answer),
  // waits until every background task has ended and closes the store once its last user lets
  // go (a delivery whose callback is still running: once that has returned and its message is
  // retired), and only then releases the hold on it. Waits kShutdownWait at most: a thread of
  // the account held past it (in the application's code, its log callback say, or behind such
  // a thread) is not waited for; the store is sealed, so that once back it changes nothing
  // there, and it keeps the hold on the store until it lets go of it (see `abandoned`).
  // AccountNotConfigured when not configured (or already shut down); TaskTransitionInvalid,
  // with nothing changed, when called on one of the account's runtime threads, which would
  // wait on itself.
  Result<void> shutdown();
  static constexpr std::chrono::milliseconds kShutdownWait{750};
  // True on one of the account's runtime threads.
  bool on_runtime_thread();
  // The shutdown the process's exit runs: the first steps of shutdown, the relay connection
  // dropped without its closing handshake, begun on the calling thread without waiting for any
  // of it; null when not configured (or already being shut down).
  std::shared_ptr<process_exit::Shutdown> begin_exit_shutdown();

  // The shared parts that operations, handlers and tasks keep.
  AccountParts parts();

  // Operations. Each copies its inputs, does on the calling thread what needs no waiting,
  // starts its body as a detached task on the account's runtime and returns; the completion
  // is called exactly once, with the result or the error of the first failing step.

  // Sends `content` to `recipient` (a member of a connection group, or a group address)
  // through the relay. A signing response comes back with its payloads signed.
  static void message_send(const AccountParts& parts, Bytes recipient, message::Content& content,
                           Completion<void> completion);
  // Opens a new inbox on the relay, stores and subscribes it; completes with its address.
  // `expires` <= 0: it never expires.
  static void inbox_open(const AccountParts& parts, std::int64_t expires, Completion<Bytes> completion);
  // Closes the inbox on the relay and forgets its subscriptions.
  static void inbox_close(const AccountParts& parts, Bytes inbox_address, Completion<void> completion);
  // Registers `key` with the network and completes with the token issued for it, or, without
  // a key, registers the account's own SDK key: its token is installed in the authenticator,
  // the relay is authenticated anew with it and the completion gets no token; nothing is sent
  // when the own key holds a token already. A registration token is stored (when the account
  // holds the key it registers) or installed only once its length, registered key and
  // signature are checked. AccountNotConfigured without an integrity callback; an
  // attestation the callback cannot give fails the call before anything is sent.
  static void sdk_register(const AccountParts& parts, std::optional<Bytes> key,
                           Completion<std::optional<token::Token>> completion);
  // The pairing code of this SDK instance, or none when it is paired already.
  static void sdk_pairing_code(const AccountParts& parts, Completion<std::optional<std::string>> completion);
  // Sends a key package from the own inbox `as_address` to the peer's inbox `with_address`.
  static void connection_negotiate(const AccountParts& parts, Bytes as_address, Bytes with_address,
                                   std::int64_t expires, Completion<void> completion);
  // Answers a peer's key package received on `as_address` with a new group; completes with
  // the group address.
  static void connection_establish(const AccountParts& parts, Bytes as_address, const KeyPackage& key_package,
                                   Completion<Bytes> completion);
  // Joins the group of a welcome received on `as_address`; completes with the group address.
  static void connection_accept(const AccountParts& parts, Bytes as_address, const Welcome& welcome,
                                Completion<Bytes> completion);
  // Hands the rpc service `key` to keep for the presentation's holder.
  static void backup_key_create(const AccountParts& parts, const credential::VerifiablePresentation& presentation,
                                Bytes key, Completion<void> completion);
  // Wakes the peer `recipient` (a member of a connection group, or a group address) with a
  // push notification announcing `summary`, once per push token the peer gave.
  static void notification_send(const AccountParts& parts, Bytes recipient, const message::ContentSummary& summary,
                                Completion<void> completion);
  // Encrypts `object` (it keeps its new id and key even when the upload fails), keeps a
  // plaintext copy in the store when `persist_locally` is set, and sends the ciphertext to the
  // object store.
  static void object_upload(const AccountParts& parts, crypto::aead::Object& object, bool persist_locally,
                            Completion<void> completion);
  // The object's content: the plaintext of a local copy, or the ciphertext from the object
  // store once its hash matches the object's id. With `max_size`, a plaintext larger than it
  // fails with HTTPResponsePayloadTooLarge, and no more than that (and the tag) is fetched.
  static void object_download(const AccountParts& parts, const crypto::aead::Object& object,
                              Completion<DownloadedObject> completion,
                              std::optional<std::size_t> max_size = std::nullopt);
  // The document the rpc service reads from the object it already holds.
  static void document_scan(const AccountParts& parts, const crypto::aead::Object& object,
                            Completion<transport::rpc::ScannedDocument> completion);

  // The identity's complete list of signed operations in sequence order: from the store
  // alone while its operations were synced less than 300 s ago (the completion then runs on
  // the calling thread), else with the operations it lacks fetched, verified and stored.
  static void identity_resolve(const AccountParts& parts, Bytes address, Completion<std::vector<Bytes>> completion);
  // Signs `operation` in place with the keys the account holds for it, records the identity
  // and the keys it grants, then publishes it and stores it once the network accepted it.
  static void identity_execute(const AccountParts& parts, hashgraph::Operation& operation,
                               Completion<void> completion);
  // The credentials the presentations prove for `subject`, judged against the up-to-date
  // documents of every identity they name. `revoked`: the revocations the caller knows of.
  static void credential_graph_valid_for(const AccountParts& parts,
                                         std::vector<credential::VerifiablePresentation> presentations,
                                         credential::Address subject, credential::TrustedIssuerRegistry registry,
                                         credential::RevokedCredentials revoked,
                                         Completion<std::vector<credential::VerifiableCredential>> completion);

  const SharedSlot<transport::rpc::Rpc>& rpc() const { return rpc_; }
  const SharedSlot<const transport::object::ObjectStore>& object() const { return object_; }
  const SharedSlot<storage::Connection>& storage() const { return storage_; }
  const SharedSlot<transport::websocket::Websocket>& websocket() const { return websocket_; }
  const std::shared_ptr<token::Authenticator>& authenticator() const { return authenticator_; }
  std::shared_ptr<const transport::rpc::IntegrityProvider> integrity() const { return integrity_.load(); }
  boost::asio::thread_pool& runtime() { return *runtime_; }

 private:
  // A shutdown begun: what it took out of the account's slots (account.cpp).
  class Ending;
  // Takes the store, the relay client and the shutdown signal out of their slots and ends what
  // is on the network; null when not configured (or already being shut down). Never blocks.
  std::shared_ptr<Ending> begin_shutdown();
  // Joins the runtime and lets go of what the shutdown left, on a thread of its own, waiting a
  // short while for it: longer only while a thread of the account is held.
  static void let_go(std::unique_ptr<boost::asio::thread_pool> runtime, std::shared_ptr<Ending> ending,
                     std::unique_ptr<abandoned::Work> abandoned);

  SharedSlot<transport::rpc::Rpc> rpc_ = make_slot<transport::rpc::Rpc>();
  SharedSlot<const transport::object::ObjectStore> object_ = make_slot<const transport::object::ObjectStore>();
  SharedSlot<storage::Connection> storage_ = make_slot<storage::Connection>();
  SharedSlot<transport::websocket::Websocket> websocket_ = make_slot<transport::websocket::Websocket>();
  SharedSlot<ShutdownSignal> shutdown_ = make_slot<ShutdownSignal>();
  std::shared_ptr<token::Authenticator> authenticator_ = std::make_shared<token::Authenticator>();
  std::atomic<std::shared_ptr<const transport::rpc::IntegrityProvider>> integrity_;
  std::atomic<std::shared_ptr<const AccountCallbacks>> callbacks_{std::make_shared<const AccountCallbacks>()};
  std::shared_ptr<inbox::InboxState> inbox_ = std::make_shared<inbox::InboxState>();
  std::shared_ptr<StoredWorkState> stored_work_ = std::make_shared<StoredWorkState>();
  // Shuts the account down when the process exits with it still configured.
  process_exit::Enrolment exit_enrolment_;
  // What shutdown left for the destructor to let go once the account's threads have ended: the
  // relay client, and the account's threads registered as abandoned work.
  std::shared_ptr<Ending> ending_;
  std::unique_ptr<abandoned::Work> abandoned_;
  // Joined by the destructor, on a thread of its own (see there).
  std::unique_ptr<boost::asio::thread_pool> runtime_ = std::make_unique<boost::asio::thread_pool>();
};

}  // namespace vumo::core::account
