#include "transport/rpc/rpc.hpp"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "crypto/primitives.hpp"
#include "halt/halt.hpp"
#include "log/log.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/endpoint/root_certificate.hpp"
#include "transport/rpc/api.grpc.pb.h"

namespace vumo::core::transport::rpc {
namespace {

constexpr std::string_view kLogTarget = "vumo_sdk::transport::rpc";
constexpr std::size_t kRequestIdSize = 20;
constexpr std::int32_t kLastSuccessStatus = 204;
// The warning of a call that failed before any answer begins with one of these, by method.
constexpr std::string_view kServicePrefix = "rpc: ";
constexpr std::string_view kOperationPrefix = "error: ";

using Stub = ::rpc::Api::Stub;
using Invoke = void (*)(::rpc::Api::StubInterface::async_interface*, grpc::ClientContext*, const ::rpc::Request*,
                        ::rpc::Response*, std::function<void(grpc::Status)>);

void warn(std::string_view message) { log::write(log::Level::Warn, kLogTarget, message); }

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

void fill_header(::rpc::Header* header) {
  const Bytes id = crypto::random_bytes(kRequestIdSize);
  header->set_id(text_of(id));
  header->set_issued(time::ntp::network_now_unix_seconds());
}

void fill_reference(::rpc::ObjectReference* out, const ObjectReference& reference) {
  out->set_id(text_of(reference.id));
  out->set_key(text_of(reference.key));
}

// The envelope around an encoded inner request. Without an authenticator the request carries
// no authorization at all (the backup restore proves the application instead).
Result<::rpc::Request> envelope(const token::Authenticator* authenticator, std::string content,
                                const std::optional<Attestation>& attestation) {
  ::rpc::Request request;
  request.mutable_header()->set_version(0);
  if (authenticator != nullptr) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
    auto tokens = token::issue_authentication_token(*authenticator, token::ByteView(data, content.size()));
    if (!tokens) return std::unexpected(tokens.error());
    auto* authorization = request.mutable_authorization();
    authorization->set_token(text_of(tokens->authentication));
    if (tokens->identity_token && !tokens->identity_token->empty()) {
      authorization->set_identity_token(text_of(*tokens->identity_token));
    }
  }
  if (attestation) {
    auto* slot = attestation->kind == AttestationKind::DeviceCheck
                     ? request.mutable_integrity()->mutable_device_check()
                     : request.mutable_integrity()->mutable_play_integrity();
    slot->set_application(text_of(attestation->application));
    slot->set_token(text_of(attestation->token));
  }
  request.set_content(std::move(content));
  return request;
}

Result<Attestation> attest(const IntegrityProvider& integrity, const std::string& encoded) {
  if (!integrity) return fail(SdkErrorKind::RpcUnknown);
  const auto* data = reinterpret_cast<const std::uint8_t*>(encoded.data());
  return integrity(crypto::sha3_256(crypto::ByteView(data, encoded.size())));
}

template <typename Message>
bool decode(const std::string& content, Message& message) {
  return message.ParseFromString(content);
}

// Set while one of this client's gRPC callbacks runs on a gRPC thread.
thread_local bool on_grpc_callback_thread = false;

}  // namespace

namespace detail {

// One unary call, from its start until its reply is read or dropped.
struct Call {
  Call(std::shared_ptr<Rpc::Channel> channel, ::rpc::Request request, std::function<void(Reply)> done,
       std::string_view failure_prefix)
      : channel(std::move(channel)), request(std::move(request)), done(std::move(done)), failure_prefix(failure_prefix) {}

  // First, so that it is released last: after the context, which holds gRPC's channel too.
  std::shared_ptr<Rpc::Channel> channel;
  grpc::ClientContext context;
  ::rpc::Request request;
  ::rpc::Response response;
  grpc::Status status;  // written on gRPC's thread before the reply is handed over
  std::function<void(Reply)> done;
  std::string_view failure_prefix;
  // gRPC orders a call's start before its callback, out of ThreadSanitizer's sight (its locks
  // and queues are not instrumented): stored once the starting thread is done with the record,
  // loaded first thing in the callback, it shows that order. The reply's reading, on yet
  // another thread, is then seen to come after everything the start wrote here.
  std::atomic<bool> started{false};
};

}  // namespace detail

struct Rpc::Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Stub> stub;
  // The calls not yet forgotten, which `cancel` ends; once it has run, a new call ends at once
  // instead of going out. A call is forgotten where its reply is read (or dropped), so one
  // whose gRPC callback has run may still be here: cancelling it changes nothing, and the set
  // keeps its context alive for that.
  std::mutex calls_mutex;
  std::set<std::shared_ptr<detail::Call>> calls;
  bool cancelled = false;

  // Calls in flight share the channel, so its last holder may be a call's record released on
  // one of gRPC's own threads (the client was released first, and a completion dropped its
  // reply there). Releasing a gRPC channel there makes gRPC join that very thread and free the
  // queue it is reading, so such a last release is done on a short-lived thread instead.
  ~Channel() {
    if (!on_grpc_callback_thread) return;
    std::thread([stub = std::move(stub), channel = std::move(channel)]() mutable {
      halt::mark_library_thread();
      stub.reset();
      channel.reset();
    }).detach();
  }

  // One unary call: the envelope goes out under the deadline and `done` receives the reply,
  // which maps the status once it is read.
  static void call(const std::shared_ptr<Channel>& self, Invoke invoke, ::rpc::Request request,
                   std::chrono::milliseconds deadline, std::string_view failure_prefix,
                   std::function<void(Reply)> done);

  // Sends `request` through `invoke`, or answers at once the failure that kept it from being
  // built; the reply reaches `done` with the method's decoding.
  template <typename T>
  static void send(const std::shared_ptr<Channel>& self, Invoke invoke, Result<::rpc::Request> request,
                   std::chrono::milliseconds deadline, std::string_view failure_prefix,
                   typename Answer<T>::Decode decode, Completion<T> done) {
    if (!request) return done(Answer<T>(Reply(std::move(request.error())), decode));
    call(self, invoke, std::move(*request), deadline, failure_prefix,
         [decode, done = std::move(done)](Reply reply) { done(Answer<T>(std::move(reply), decode)); });
  }

  // Ends the calls not yet forgotten; a record is released here only if its reply is gone.
  void cancel() {
    std::set<std::shared_ptr<detail::Call>> ending;
    {
      std::lock_guard lock(calls_mutex);
      cancelled = true;
      ending.swap(calls);
    }
    // Off the lock: gRPC may run a call's callback on this very thread.
    for (const auto& call : ending) call->context.TryCancel();
  }

  void forget(const std::shared_ptr<detail::Call>& call) {
    std::lock_guard lock(calls_mutex);
    calls.erase(call);
  }
};

void Rpc::Channel::call(const std::shared_ptr<Channel>& self, Invoke invoke, ::rpc::Request request,
                        std::chrono::milliseconds deadline, std::string_view failure_prefix,
                        std::function<void(Reply)> done) {
  auto state = std::make_shared<detail::Call>(self, std::move(request), std::move(done), failure_prefix);
  state->context.set_deadline(std::chrono::system_clock::now() + deadline);
  // Not wait-for-ready: a call waits while the channel connects, but a channel that cannot
  // connect fails it at once (UNAVAILABLE) rather than at the deadline.
  state->context.set_wait_for_ready(false);
  bool accepted = false;
  {
    std::lock_guard lock(self->calls_mutex);
    accepted = !self->cancelled;
    if (accepted) self->calls.insert(state);
  }
  if (!accepted) {
    auto refused = std::move(state->done);
    return refused(Reply(SdkErrorKind::RpcRequestFailed, std::string(failure_prefix) + "cancelled before it was sent"));
  }
  state->started.store(true, std::memory_order_release);
  invoke(self->stub->async(), &state->context, &state->request, &state->response, [state](grpc::Status status) mutable {
    // Only the hand-over runs here, on gRPC's thread: everything that reads the answer runs
    // where the reply is read.
    (void)state->started.load(std::memory_order_acquire);
    on_grpc_callback_thread = true;
    struct Leave {
      ~Leave() { on_grpc_callback_thread = false; }
    } leave;
    // Out of the capture, which gRPC destroys after this returns, when this no longer counts
    // as gRPC's thread for the channel's sake (above): a reply dropped by `done` releases the
    // record while it still does.
    auto call = std::move(state);
    call->status = std::move(status);
    auto done = std::move(call->done);
    done(Reply(std::move(call)));
  });
}

Reply::Reply(SdkError failure, std::string warning) : failure_(std::move(failure)), warning_(std::move(warning)) {}
Reply::Reply(std::shared_ptr<detail::Call> call) : call_(std::move(call)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this == &other) return *this;
  if (call_) call_->channel->forget(call_);
  call_ = std::move(other.call_);
  failure_ = std::move(other.failure_);
  warning_ = std::move(other.warning_);
  return *this;
}

Reply::~Reply() {
  if (call_) call_->channel->forget(call_);
}

Result<std::string> Reply::content() && {
  if (failure_) {
    const std::optional<SdkError> failure = std::exchange(failure_, std::nullopt);
    if (!warning_.empty()) warn(std::exchange(warning_, {}));
    return std::unexpected(*failure);
  }
  if (!call_) return fail(SdkErrorKind::RpcUnknown);  // read before
  const std::shared_ptr<detail::Call> call = std::move(call_);
  call->channel->forget(call);
  const grpc::Status& status = call->status;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    warn("rpc: " + status.error_message());
    return fail(SdkErrorKind::RpcRequestTimeout);
  }
  if (!status.ok()) {
    warn(std::string(call->failure_prefix) + status.error_message());
    return fail(SdkErrorKind::RpcRequestFailed);
  }
  if (call->response.has_header() && call->response.header().status() > kLastSuccessStatus) {
    warn("rpc: request failed with '" + call->response.header().message() + "'");
    return std::unexpected(status_error(call->response.header().status()));
  }
  return std::move(*call->response.mutable_content());
}

namespace {

// Each method's reading of its answer's content.
Result<std::vector<Bytes>> read_operations(std::string content) {
  ::rpc::IdentityResolveResponse response;
  if (!decode(content, response)) return fail(SdkErrorKind::RpcBadRequest);
  std::vector<Bytes> log;
  log.reserve(static_cast<std::size_t>(response.log_size()));
  for (const auto& operation : response.log()) log.push_back(bytes_of(operation));
  return log;
}

Result<void> read_nothing(std::string) { return {}; }

Result<Bytes> read_identity_token(std::string content) {
  ::rpc::RegisterResponse response;
  if (!decode(content, response)) return fail(SdkErrorKind::RpcBadRequest);
  return bytes_of(response.identity_token());
}

Result<ScannedDocument> read_document(std::string content) {
  ::rpc::DocumentScanResponse response;
  if (!decode(content, response)) return fail(SdkErrorKind::RpcBadRequest);
  ScannedDocument document{response.document_type(), {}};
  for (const auto& field : response.fields()) document.fields.emplace_back(field.key(), field.value());
  return document;
}

Result<BackupRestoreResult> read_restored(std::string content) {
  ::rpc::BackupRestoreResponse response;
  if (!decode(content, response)) return fail(SdkErrorKind::RpcBadRequest);
  BackupRestoreResult result{bytes_of(response.encryption_key()), {}};
  for (const auto& credential : response.credentials()) result.credentials.push_back(bytes_of(credential));
  return result;
}

}  // namespace

Rpc::Rpc(std::shared_ptr<Channel> channel, std::shared_ptr<const token::Authenticator> authenticator, Options options)
    : channel_(std::move(channel)), authenticator_(std::move(authenticator)), options_(std::move(options)) {}

Rpc::~Rpc() = default;

void Rpc::cancel() { channel_->cancel(); }

Result<std::shared_ptr<Rpc>> Rpc::connect(std::string_view endpoint_text,
                                          std::shared_ptr<const token::Authenticator> authenticator, Options options) {
  auto endpoint = endpoint::parse(endpoint_text, endpoint::Kind::Http, SdkErrorKind::RpcConnectionFailed);
  if (!endpoint) {
    warn("rpc config error: invalid endpoint (https, or http for a loopback host only)");
    return std::unexpected(endpoint.error());
  }
  const bool ipv6 = endpoint->host.find(':') != std::string::npos;
  const std::string target =
      (ipv6 ? "[" + endpoint->host + "]" : endpoint->host) + ":" + std::to_string(endpoint->port);

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint->secure) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs =
        options.root_certificates ? *options.root_certificates : std::string(endpoint::builtin_root_certificate());
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  auto channel = std::make_shared<Channel>();
  grpc::ChannelArguments arguments;
  // A connection of its own: a failure another client met shortly before on the same target
  // (a devnet restarted, say) does not fail this one during gRPC's back-off.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  channel->channel = grpc::CreateCustomChannel(target, credentials, arguments);
  if (!channel->channel) {
    warn("rpc config error: channel could not be built");
    return fail(SdkErrorKind::RpcConnectionFailed);
  }

  const auto until = std::chrono::system_clock::now() + options.connect_wait;
  for (auto state = channel->channel->GetState(true); state != GRPC_CHANNEL_READY;
       state = channel->channel->GetState(true)) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      warn("rpc config error: connection to " + target + " failed");
      warn("rpc: connection failed");
      return fail(SdkErrorKind::RpcConnectionFailed);
    }
    if (!channel->channel->WaitForStateChange(state, until)) {
      warn("rpc: client timeout");
      return fail(SdkErrorKind::RpcConnectionTimeout);
    }
  }
  channel->stub = ::rpc::Api::NewStub(channel->channel);
  return std::shared_ptr<Rpc>(new Rpc(std::move(channel), std::move(authenticator), std::move(options)));
}

void Rpc::identity_resolve(Bytes address, std::uint32_t from, Completion<std::vector<Bytes>> done) {
  ::rpc::IdentityResolveRequest inner;
  fill_header(inner.mutable_header());
  inner.set_address(text_of(address));
  inner.set_from(from);
  Channel::send<std::vector<Bytes>>(
      channel_, [](auto* api, auto... args) { api->IdentityResolve(std::move(args)...); },
      envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt), options_.call_deadline, kServicePrefix,
      read_operations, std::move(done));
}

void Rpc::identity_execute(Bytes address, Bytes operation, Completion<void> done) {
  ::rpc::IdentityExecuteRequest inner;
  fill_header(inner.mutable_header());
  inner.set_address(text_of(address));
  inner.set_operation(text_of(operation));
  Channel::send<void>(
      channel_, [](auto* api, auto... args) { api->IdentityExecute(std::move(args)...); },
      envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt), options_.call_deadline, kServicePrefix,
      read_nothing, std::move(done));
}

void Rpc::register_key(Bytes signing_key, const IntegrityProvider& integrity, Completion<Bytes> done) {
  ::rpc::RegisterRequest inner;
  fill_header(inner.mutable_header());
  inner.set_signing_key(text_of(signing_key));
  std::string encoded = inner.SerializeAsString();
  auto attestation = attest(integrity, encoded);
  Channel::send<Bytes>(
      channel_, [](auto* api, auto... args) { api->Register(std::move(args)...); },
      attestation ? envelope(authenticator_.get(), std::move(encoded), *attestation) : fail(attestation.error()),
      options_.call_deadline, kServicePrefix, read_identity_token, std::move(done));
}

void Rpc::document_scan(ObjectReference object, Completion<ScannedDocument> done) {
  ::rpc::DocumentScanRequest inner;
  fill_header(inner.mutable_header());
  fill_reference(inner.mutable_object(), object);
  Channel::send<ScannedDocument>(
      channel_, [](auto* api, auto... args) { api->DocumentScan(std::move(args)...); },
      envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt), options_.call_deadline,
      kOperationPrefix, read_document, std::move(done));
}

void Rpc::backup_create(std::string holder, Bytes presentation, Bytes key, Completion<void> done) {
  ::rpc::BackupCreateRequest inner;
  fill_header(inner.mutable_header());
  inner.set_holder(std::move(holder));
  inner.set_presentation(text_of(presentation));
  inner.set_key(text_of(key));
  Channel::send<void>(
      channel_, [](auto* api, auto... args) { api->BackupCreate(std::move(args)...); },
      envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt), options_.call_deadline,
      kOperationPrefix, read_nothing, std::move(done));
}

void Rpc::backup_restore(ObjectReference second, ObjectReference first, Bytes presentation,
                         const IntegrityProvider& integrity, Completion<BackupRestoreResult> done) {
  ::rpc::BackupRestoreRequest inner;
  fill_header(inner.mutable_header());
  fill_reference(inner.mutable_second(), second);
  fill_reference(inner.mutable_first(), first);
  inner.set_presentation(text_of(presentation));
  std::string encoded = inner.SerializeAsString();
  auto attestation = attest(integrity, encoded);
  Channel::send<BackupRestoreResult>(
      channel_, [](auto* api, auto... args) { api->BackupRestore(std::move(args)...); },
      attestation ? envelope(nullptr, std::move(encoded), *attestation) : fail(attestation.error()),
      options_.call_deadline, kOperationPrefix, read_restored, std::move(done));
}

void Rpc::push_notify(std::string payload, std::vector<Bytes> tokens, Completion<void> done) {
  ::rpc::PushNotifyRequest inner;
  fill_header(inner.mutable_header());
  inner.set_payload(std::move(payload));
  for (const auto& token : tokens) inner.add_tokens(text_of(token));
  Channel::send<void>(
      channel_, [](auto* api, auto... args) { api->PushNotify(std::move(args)...); },
      envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt), options_.call_deadline,
      kOperationPrefix, read_nothing, std::move(done));
}

SdkError status_error(std::int32_t status) {
  switch (status) {
    case 400:
      return SdkErrorKind::RpcBadRequest;
    case 401:
      return SdkErrorKind::RpcUnauthorized;
    case 402:
      return SdkErrorKind::RpcPaymentRequired;
    case 403:
      return SdkErrorKind::RpcForbidden;
    case 404:
      return SdkErrorKind::RpcNotFound;
    case 405:
      return SdkErrorKind::RpcMethodNotAllowed;
    case 406:
      return SdkErrorKind::RpcNotAcceptable;
    case 408:
      return SdkErrorKind::RpcRequestTimeout;
    case 409:
      return SdkErrorKind::RpcConflict;
    case 410:
      return SdkErrorKind::RpcGone;
    case 411:
      return SdkErrorKind::RpcLengthRequired;
    case 412:
      return SdkErrorKind::RpcPreconditionFailed;
    case 413:
      return SdkErrorKind::RpcRequestEntityTooLarge;
    case 417:
      return SdkErrorKind::RpcExpectationFailed;
    case 500:
      return SdkErrorKind::RpcInternalServerError;
    case 501:
      return SdkErrorKind::RpcNotImplemented;
    case 502:
      return SdkErrorKind::RpcBadGateway;
    case 503:
      return SdkErrorKind::RpcServiceUnavailable;
    case 504:
      return SdkErrorKind::RpcGatewayTimeout;
    default:
      return SdkErrorKind::RpcUnknown;
  }
}

}  // namespace vumo::core::transport::rpc
