/*
 * Serves the devnet's API over gRPC from state held in memory. Handlers share one pattern: check
 * the caller, parse the inner request from the envelope's content, do the work, and put the
 * outcome in the envelope through `answer`. Identity documents are lists of signed operations that
 * grow through `execute`, which also applies the identities given at start. `RpcServer` is a thin
 * front that forwards to the service held in its `Impl`. `start` fills the service before the port
 * opens, so no call sees it half loaded, and the destructor stops the server before the service
 * goes away.
 */
#include "rpc/rpc_server.hpp"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "common/credentials.hpp"
#include "credential/address.hpp"
#include "credential/presentation.hpp"
#include "crypto/object_encryption.hpp"
#include "hashgraph/hashgraph.hpp"
#include "message/wire_check.hpp"
#include "token/token.hpp"
#include "transport/rpc/api.grpc.pb.h"

namespace vumo::devnet {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Also the length of the signing key that `Register` takes, whose first byte is the key type.
constexpr std::size_t kAddressSize = 33;
constexpr std::size_t kObjectIdSize = 32;
constexpr std::string_view kDocumentTypeKey = "document_type";

using ObjectSource = std::function<std::optional<Bytes>(std::span<const std::uint8_t>)>;
constexpr std::size_t kRecordedRegistrations = 1024;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Owns nothing: the string must outlive the span. Callers here pass fields of the request or of a
// parsed message, which live until the handler returns.
std::span<const std::uint8_t> view(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every answer travels as gRPC success; the outcome is the envelope's status.
grpc::Status answer(::rpc::Response* response, std::int32_t status, const std::string& message,
                    std::string content = {}) {
  response->mutable_header()->set_status(status);
  response->mutable_header()->set_message(message);
  response->set_content(std::move(content));
  return grpc::Status::OK;
}

// The token must be issued over exactly the content it came with. `required` false lets a
// caller without a key pair (empty token) through.
std::string check_authorization(const ::rpc::Request& request, bool required) {
  const std::string& token = request.authorization().token();
  // An empty result means the caller may go on. A token that is present is checked even when
  // `required` is false, so a bad token is refused where no token at all would pass.
  if (token.empty() && !required) return {};
  if (token.empty()) return "authentication token missing";
  return check_authentication_token(view(token), view(request.content()), now_unix_seconds());
}

// The holder's normalised DID text of a presentation that its holder and subjects signed;
// empty with the reason in `refused` when it is not one.
std::string proven_holder(const std::string& json, std::string& refused) {
  auto presentation = core::credential::VerifiablePresentation::from_json(json);
  if (!presentation) {
    refused = "presentation does not parse: " + presentation.error().text();
    return {};
  }
  if (auto valid = presentation->validate(); !valid) {
    refused = "presentation is not valid: " + valid.error().text();
    return {};
  }
  auto holder = core::credential::Address::parse(presentation->holder);
  if (!holder) {
    refused = "holder is no address: " + holder.error().text();
    return {};
  }
  // This normalised text is the key under which a backup is stored and looked up, so create and
  // restore must both take it from here and not from the raw JSON.
  return holder->fmt();
}

// The scanner's reading of a decrypted object; see the class comment in the header.
::rpc::DocumentScanResponse read_document(std::string_view text) {
  ::rpc::DocumentScanResponse document;
  // Set once the type has been read. A second `document_type` line is then kept as an ordinary
  // field.
  bool typed = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // After the last line there is no newline to step over. Emptying `text` here ends the loop,
    // where `end + 1` would wrap round to 0 and read the same line for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    const std::string_view key = line.substr(0, equals);
    // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c". A line without '=' is
    // all key, and "=x" gives a field with an empty key.
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
    if (key == kDocumentTypeKey && !typed) {
      document.set_document_type(std::string(value));
      typed = true;
      continue;
    }
    auto* field = document.add_fields();
    field->set_key(std::string(key));
    // An empty value stays unset, so "a" and "a=" produce the same field.
    if (!value.empty()) field->set_value(std::string(value));
  }
  return document;
}

// gRPC runs handlers on several threads at once, so mutable state sits behind one of two mutexes
// or is atomic. `mutex_` covers documents, backups and recorded calls; `register_mutex_` covers
// what `Register` records and its hook. No method takes both, so there is no lock order to keep.
class ApiService final : public ::rpc::Api::Service {
 public:
  using PushNotification = RpcServer::PushNotification;
  using BackupRestoreCall = RpcServer::BackupRestoreCall;

  using Settings = RpcServer::Settings;

  ApiService(ObjectSource object_source, core::keypair::SigningKeyPair issuer, const Settings& settings)
      : object_source_(std::move(object_source)),
        on_operation_(settings.on_operation),
        on_backup_(settings.on_backup),
        issuer_(std::move(issuer)) {
    // Stored documents are taken as they are; a broken one shows up when `execute` rebuilds it. If
    // two backups name the same holder, the later one stays.
    documents_ = settings.documents;
    for (const auto& backup : settings.backups) backups_[backup.holder] = Backup{backup.key, backup.credentials};
  }

  // Takes `mutex_`, which is not recursive, so it must not be called with that lock held.
  bool has_document(const Bytes& address) {
    std::lock_guard lock(mutex_);
    return documents_.contains(address);
  }

  grpc::Status DocumentScan(grpc::ServerContext*, const ::rpc::Request* request, ::rpc::Response* response) override {
    if (auto refused = check_authorization(*request, true); !refused.empty()) return answer(response, 401, refused);
    ::rpc::DocumentScanRequest inner;
    if (!inner.ParseFromString(request->content())) return answer(response, 400, "malformed document scan request");
    const auto& reference = inner.object();
    // Sizes are checked before the object source is asked, so a malformed reference gets 400 and
    // not a misleading 404.
    if (reference.id().size() != kObjectIdSize || reference.key().size() != core::crypto::aead::kObjectKeySize) {
      return answer(response, 400, "object reference must hold a 32-byte id and a 44-byte key");
    }
    // Called without a lock, possibly from several threads at once, so the source must cope with
    // that. With no source configured, every object counts as not found.
    std::optional<Bytes> ciphertext = object_source_ ? object_source_(view(reference.id())) : std::nullopt;
    if (!ciphertext) return answer(response, 404, "object not found");
    auto plaintext = core::crypto::aead::decrypt_object(*ciphertext, view(reference.key()));
    if (!plaintext) return answer(response, 400, "object does not open with its key");
    if (!core::message::wire_check::is_utf8(*plaintext)) return answer(response, 400, "document is not UTF-8 text");
    const std::string text(plaintext->begin(), plaintext->end());
    return answer(response, 200, "", read_document(text).SerializeAsString());
  }

  // Needs no lock, since `issuer_` is const from construction on.
  const Bytes& issuer_public_key() const { return issuer_.public_key; }

  std::vector<Bytes> register_identity_tokens() const {
    std::lock_guard lock(register_mutex_);
    return register_identity_tokens_;
  }

  void set_registration_tamper(std::function<void(Bytes&)> tamper) {
    std::lock_guard lock(register_mutex_);
    registration_tamper_ = std::move(tamper);
  }

  // Any attested caller with a valid authentication token gets a token for the key it names;
  // the platform attestation itself cannot be judged here.
  grpc::Status Register(grpc::ServerContext*, const ::rpc::Request* request, ::rpc::Response* response) override {
    std::function<void(Bytes&)> tamper;
    {
      // Recorded before any check, so refused registrations are listed too. The hook is copied out
      // under the lock and run later without it, so a slow hook does not block other calls and may
      // itself replace the hook.
      std::lock_guard lock(register_mutex_);
      // Keeps the latest 1024: the next registration pushes out the oldest, and the order of
      // arrival is preserved.
      if (register_identity_tokens_.size() == kRecordedRegistrations) {
        register_identity_tokens_.erase(register_identity_tokens_.begin());
      }
      register_identity_tokens_.push_back(bytes_of(request->authorization().identity_token()));
      tamper = registration_tamper_;
    }
    if (auto refused = check_authorization(*request, true); !refused.empty()) return answer(response, 401, refused);
    const auto& integrity = request->integrity();
    // Points into the request, or is null when neither kind of attestation is present.
    const ::rpc::Attestation* attestation = integrity.has_device_check()      ? &integrity.device_check()
                                            : integrity.has_play_integrity() ? &integrity.play_integrity()
                                                                             : nullptr;
    if (attestation == nullptr || attestation->token().empty()) {
      return answer(response, 403, "integrity attestation missing");
    }
    ::rpc::RegisterRequest inner;
    if (!inner.ParseFromString(request->content())) return answer(response, 400, "malformed register request");
    const Bytes key = bytes_of(inner.signing_key());
    // The size test comes first so that `key[0]` is not read from an empty vector.
    if (key.size() != kAddressSize || key[0] != static_cast<std::uint8_t>(core::keypair::KeyType::Signing)) {
      return answer(response, 400, "signing key must be a 33-byte signing public key");
    }
    Bytes token = issue_registration_token(issuer_, key, key, now_unix_seconds(), core::token::kNeverExpires);
    // Runs on the finished token, so a test can have the caller receive bytes that differ from
    // what was issued.
    if (tamper) tamper(token);
    ::rpc::RegisterResponse out;
    out.set_identity_token(std::string(token.begin(), token.end()));
    return answer(response, 200, "", out.SerializeAsString());
  }

  grpc::Status IdentityResolve(grpc::ServerContext*, const ::rpc::Request* request,
                               ::rpc::Response* response) override {
    // Counted before the checks, so refused and unknown lookups add to the number as well.
    resolve_calls_.fetch_add(1);
    // Resolving is open to callers without a token, unlike the other handlers that use this check.
    if (auto refused = check_authorization(*request, false); !refused.empty()) return answer(response, 401, refused);
    ::rpc::IdentityResolveRequest inner;
    if (!inner.ParseFromString(request->content())) return answer(response, 400, "malformed identity resolve request");
    if (inner.address().size() != kAddressSize) return answer(response, 400, "address must be 33 bytes");
    ::rpc::IdentityResolveResponse out;
    {
      std::lock_guard lock(mutex_);
      auto found = documents_.find(bytes_of(inner.address()));
      if (found == documents_.end()) return answer(response, 404, "identity not found");
      // `from` is the index of the first operation wanted. With five stored, 3 returns the last
      // two, while 5 or more returns an empty log with status 200, which tells a caller that it is
      // up to date.
      for (std::size_t i = inner.from(); i < found->second.size(); ++i) {
        out.add_log(std::string(found->second[i].begin(), found->second[i].end()));
      }
    }
    return answer(response, 200, "", out.SerializeAsString());
  }

  grpc::Status IdentityExecute(grpc::ServerContext*, const ::rpc::Request* request,
                               ::rpc::Response* response) override {
    if (auto refused = check_authorization(*request, true); !refused.empty()) return answer(response, 401, refused);
    ::rpc::IdentityExecuteRequest inner;
    if (!inner.ParseFromString(request->content())) return answer(response, 400, "malformed identity execute request");
    // A value here is a refusal with its status and reason; absent means the operation was
    // applied.
    if (auto refused = execute(bytes_of(inner.address()), bytes_of(inner.operation()))) {
      return answer(response, refused->first, refused->second);
    }
    return answer(response, 200, "");
  }

  // Applies one signed operation to the document `address`, validated; when it is refused,
  // the status and the reason.
  std::optional<std::pair<int, std::string>> execute(const Bytes& address, const Bytes& operation) {
    if (address.size() != kAddressSize) return std::pair{400, std::string("address must be 33 bytes")};
    // Held across validation so that two operations for one document cannot both pass
    // against the same predecessor.
    std::lock_guard lock(mutex_);
    // Creates an empty entry for a new address. The refusals after the rebuild remove it again, or
    // else `IdentityResolve` would find it and answer 200 with an empty log instead of 404.
    auto& operations = documents_[address];
    auto document = core::hashgraph::Hashgraph::from_operations(operations);
    if (!document) return std::pair{500, "stored document does not rebuild: " + document.error().text()};
    // Changes the rebuilt copy alone. The stored list is untouched until the end, so a refusal
    // leaves nothing to undo there.
    if (auto executed = document->execute(operation, true); !executed) {
      if (operations.empty()) documents_.erase(address);
      return std::pair{400, executed.error().text()};
    }
    // Compared after execution, when the document includes the new operation. A first operation
    // sent to address A that makes a document with identifier B is refused, and the entry for A
    // goes.
    if (document->identifier() != address) {
      if (operations.empty()) documents_.erase(address);
      return std::pair{400, std::string("operation belongs to another identity")};
    }
    // Asked before the operation is stored, so a false result leaves memory and the keeper in
    // agreement. It runs with `mutex_` held, so it must not call back into a method that takes
    // that lock, and it also runs for identities applied at start.
    if (on_operation_ && !on_operation_(address, operation)) {
      if (operations.empty()) documents_.erase(address);
      return std::pair{500, std::string("the operation could not be kept")};
    }
    operations.push_back(operation);
    return std::nullopt;
  }

  // The key is kept for the presentation's holder, who must have signed it; the credentials
  // it presents are what a restore hands back.
  grpc::Status BackupCreate(grpc::ServerContext*, const ::rpc::Request* request, ::rpc::Response* response) override {
    if (auto refused = check_authorization(*request, true); !refused.empty()) return answer(response, 401, refused);
    ::rpc::BackupCreateRequest inner;
    if (!inner.ParseFromString(request->content())) return answer(response, 400, "malformed backup create request");
    std::string refused;
    const std::string holder = proven_holder(inner.presentation(), refused);
    if (holder.empty()) return answer(response, 400, refused);
    // Compares with the normalised text, so the request must name the holder in that same form.
    if (holder != inner.holder()) return answer(response, 400, "holder is not the presentation's holder");
    // Parsed again because `proven_holder` hands back the holder alone. The result is used without
    // a check, since the same text has just parsed there.
    auto presentation = core::credential::VerifiablePresentation::from_json(inner.presentation());
    Backup backup{bytes_of(inner.key()), {}};
    // Serialised before the lock is taken. One credential that fails refuses the whole backup, and
    // an earlier one stays as it was.
    for (const auto& credential : presentation->verifiable_credential) {
      auto json = credential.to_json();
      if (!json) return answer(response, 400, "credential does not serialise: " + json.error().text());
      backup.credentials.push_back(std::move(*json));
    }
    std::lock_guard lock(mutex_);
    // As with operations, the callback decides before memory changes and runs under `mutex_`.
    if (on_backup_ && !on_backup_(Settings::Backup{holder, backup.key, backup.credentials})) {
      return answer(response, 500, "the backup could not be kept");
    }
    // Replaces any earlier backup of this holder; nothing is merged.
    backups_[holder] = std::move(backup);
    return answer(response, 200, "");
  }

  // Proven by a platform attestation instead of an account token, and by the holder's own
  // signature on the presentation.
  grpc::Status BackupRestore(grpc::ServerContext*, const ::rpc::Request* request, ::rpc::Response* response) override {
    const auto& integrity = request->integrity();
    const bool play = integrity.has_play_integrity();
    // With neither kind present, protobuf returns a default instance, so the call is still
    // recorded, with empty application and token.
    const auto& attestation = play ? integrity.play_integrity() : integrity.device_check();
    {
      // Recorded ahead of the checks, so tests also see refused restores. The block releases the
      // lock before the lookup below takes it again; holding it there would deadlock.
      std::lock_guard lock(mutex_);
      restores_.push_back(BackupRestoreCall{bytes_of(request->content()), play, bytes_of(attestation.application()),
                                            bytes_of(attestation.token())});
    }
    if (!integrity.has_play_integrity() && !integrity.has_device_check()) {
      return answer(response, 401, "integrity attestation missing");
    }
    ::rpc::BackupRestoreRequest inner;
    if (!inner.ParseFromString(request->content())) return answer(response, 400, "malformed backup restore request");
    if (inner.first().id().empty() || inner.second().id().empty()) return answer(response, 400, "object missing");
    std::string refused;
    const std::string holder = proven_holder(inner.presentation(), refused);
    if (holder.empty()) return answer(response, 400, refused);
    ::rpc::BackupRestoreResponse out;
    {
      // Held while the answer is filled from the entry, since a concurrent `BackupCreate` could
      // replace it.
      std::lock_guard lock(mutex_);
      auto found = backups_.find(holder);
      if (found == backups_.end()) return answer(response, 404, "no backup for this holder");
      for (const auto& credential : found->second.credentials) out.add_credentials(credential);
      out.set_encryption_key(std::string(found->second.key.begin(), found->second.key.end()));
    }
    return answer(response, 200, "", out.SerializeAsString());
  }

  // Nothing is pushed anywhere: the request is kept for tests.
  grpc::Status PushNotify(grpc::ServerContext*, const ::rpc::Request* request, ::rpc::Response* response) override {
    if (auto refused = check_authorization(*request, true); !refused.empty()) return answer(response, 401, refused);
    ::rpc::PushNotifyRequest inner;
    if (!inner.ParseFromString(request->content())) return answer(response, 400, "malformed push notify request");
    if (inner.payload().empty()) return answer(response, 400, "payload missing");
    PushNotification pushed{inner.payload(), {}};
    // An empty token list is accepted and recorded as such; just the payload is mandatory.
    for (const auto& token : inner.tokens()) pushed.tokens.push_back(bytes_of(token));
    std::lock_guard lock(mutex_);
    pushes_.push_back(std::move(pushed));
    return answer(response, 200, "");
  }

  // Returns a copy made under the lock, so a test can go through it while calls keep arriving.
  std::vector<PushNotification> pushes() {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  std::vector<BackupRestoreCall> restores() {
    std::lock_guard lock(mutex_);
    return restores_;
  }

  std::uint64_t resolve_calls() const { return resolve_calls_.load(); }

 private:
  struct Backup {
    Bytes key;
    std::vector<std::string> credentials;  // JSON
  };

  // This and the two callbacks below are const after construction, so handlers read them without a
  // lock. What they do inside must allow for concurrent handlers.
  const ObjectSource object_source_;
  const std::function<bool(std::span<const std::uint8_t>, std::span<const std::uint8_t>)> on_operation_;
  const std::function<bool(const Settings::Backup&)> on_backup_;
  std::atomic<std::uint64_t> resolve_calls_{0};
  std::mutex mutex_;
  // Holds the serialised operations, not a built document: `execute` rebuilds the document from
  // them each time, and `IdentityResolve` sends them as they are.
  std::map<Bytes, std::vector<Bytes>> documents_;  // guarded by mutex_; operations in sequence
  std::map<std::string, Backup> backups_;           // guarded by mutex_; by holder DID text
  std::vector<PushNotification> pushes_;           // guarded by mutex_
  std::vector<BackupRestoreCall> restores_;         // guarded by mutex_

  const core::keypair::SigningKeyPair issuer_;
  // Mutable so that the const `register_identity_tokens` can lock it.
  mutable std::mutex register_mutex_;
  std::vector<Bytes> register_identity_tokens_;         // guarded by register_mutex_
  std::function<void(Bytes&)> registration_tamper_;  // guarded by register_mutex_
};

}  // namespace

// The order of the members matters: `server` is destroyed before `service`, which it refers to by
// plain pointer.
struct RpcServer::Impl {
  Impl(ObjectSource object_source, core::keypair::SigningKeyPair issuer, const Settings& settings)
      : service(std::move(object_source), std::move(issuer), settings) {}
  ApiService service;
  std::unique_ptr<grpc::Server> server;
  // Written by gRPC during `BuildAndStart`; it stays 0 when the port could not be bound.
  int port = 0;
};

// `start` passes an `Impl` whose server is already running, and the destructor relies on that
// pointer being set.
RpcServer::RpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Calls in flight get one second to finish and are then cancelled. `Wait` returns once the
// handlers are done, which must come before `impl_` and the service they use are freed.
RpcServer::~RpcServer() {
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
}

std::uint16_t RpcServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

// `pushes` is not const, but constness does not reach through the `impl_` pointer, so the const
// accessors here can call it.
std::vector<RpcServer::PushNotification> RpcServer::push_notifications() const { return impl_->service.pushes(); }

std::vector<RpcServer::BackupRestoreCall> RpcServer::backup_restores() const { return impl_->service.restores(); }
std::uint64_t RpcServer::identity_resolve_calls() const { return impl_->service.resolve_calls(); }


// The reference points into the service and is valid only while this server lives.
const std::vector<std::uint8_t>& RpcServer::issuer_public_key() const { return impl_->service.issuer_public_key(); }

std::vector<std::vector<std::uint8_t>> RpcServer::register_identity_tokens() const {
  return impl_->service.register_identity_tokens();
}

// Takes effect for registrations that copy the hook after this call; one already past that point
// still uses the old hook.
void RpcServer::set_registration_tamper(std::function<void(std::vector<std::uint8_t>&)> tamper) {
  impl_->service.set_registration_tamper(std::move(tamper));
}

// Anything that can be refused is checked before the port is opened, and the object is handed out
// once the server is listening. Failures come back as text, not as exceptions.
std::expected<std::unique_ptr<RpcServer>, std::string> RpcServer::start(const Settings& settings) {
  // Without a configured issuer a new key is generated at each start, so a caller must read it
  // from `issuer_public_key` to verify registration tokens.
  auto issuer = settings.issuer ? *settings.issuer : core::keypair::SigningKeyPair::generate();
  if (issuer.public_key.size() != core::keypair::kPublicKeySize ||
      issuer.secret_key.size() != core::keypair::kSigningSecretKeySize) {
    return std::unexpected("rpc: the registration issuer key is malformed");
  }
  auto impl = std::make_unique<Impl>(settings.object_source, std::move(issuer), settings);
  for (const auto& [address, operation] : settings.identities) {
    // An identity that is already stored keeps its document, which may have grown since its first
    // operation. If an address appears twice in the list, the second entry is skipped for the same
    // reason.
    if (impl->service.has_document(address)) continue;
    if (auto refused = impl->service.execute(address, operation)) {
      return std::unexpected("rpc: an identity given at start is refused: " + refused->second);
    }
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (settings.tls) {
    grpc::SslServerCredentialsOptions tls;
    // gRPC expects the private key first and the certificate chain second.
    tls.pem_key_cert_pairs.push_back({settings.tls->private_key_pem, settings.tls->certificate_pem});
    credentials = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  // gRPC shares a port with any other gRPC server by default: a second network on the same
  // port would then take some of the calls instead of failing to start.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // A port of 0 asks the system for a free one. The number chosen lands in `impl->port`, which is
  // what `port()` reports.
  builder.AddListeningPort(settings.host + ":" + std::to_string(settings.port), credentials, &impl->port);
  // gRPC keeps the pointer, so the service must not move. Moving `impl` below is fine, as that
  // passes on the owner and leaves the object in place.
  builder.RegisterService(&impl->service);
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return std::unexpected("rpc: cannot listen on " + settings.host + ":" + std::to_string(settings.port));
  }
  return std::unique_ptr<RpcServer>(new RpcServer(std::move(impl)));
}

}  // namespace vumo::devnet
