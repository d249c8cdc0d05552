#include "transport/rpc/rpc.hpp"

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "crypto/primitives.hpp"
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

struct Rpc::Channel {
  // One unary call on its way.
  struct Call {
    Call(std::shared_ptr<Channel> channel, ::rpc::Request request, std::function<void(Result<std::string>)> done,
         std::string_view failure_prefix)
        : channel(std::move(channel)), request(std::move(request)), done(std::move(done)), failure_prefix(failure_prefix) {}

    std::shared_ptr<Channel> channel;  // kept alive until the call ends
    grpc::ClientContext context;
    ::rpc::Request request;
    ::rpc::Response response;
    std::function<void(Result<std::string>)> done;
    std::string_view failure_prefix;
  };

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Stub> stub;
  // The calls still waiting for their answer, which `cancel` ends; once it has run, a new
  // call ends at once instead of going out.
  std::mutex calls_mutex;
  std::set<std::shared_ptr<Call>> calls;
  bool cancelled = false;

  // Calls in flight share the channel, so its last holder may be a call completing on one of
  // gRPC's own threads (the client was released first). Releasing a gRPC channel there makes
  // gRPC join that very thread and free the queue it is reading, so such a last release is
  // done on a short-lived thread instead.
  ~Channel() {
    if (!on_grpc_callback_thread) return;
    std::thread([stub = std::move(stub), channel = std::move(channel)]() mutable {
      stub.reset();
      channel.reset();
    }).detach();
  }

  // One unary call: the envelope goes out under the deadline and `done` receives the
  // answer's content, or the error its status maps to. A call that fails before any answer
  // is warned about with the method's own prefix.
  static void call(const std::shared_ptr<Channel>& self, Invoke invoke, ::rpc::Request request,
                   std::chrono::milliseconds deadline, std::string_view failure_prefix,
                   std::function<void(Result<std::string>)> done) {
    auto state = std::make_shared<Call>(self, std::move(request), std::move(done), failure_prefix);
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
      warn(std::string(failure_prefix) + "cancelled before it was sent");
      return state->done(fail(SdkErrorKind::RpcRequestFailed));
    }
    invoke(self->stub->async(), &state->context, &state->request, &state->response, [state](grpc::Status status) mutable {
      on_grpc_callback_thread = true;
      struct Leave {
        ~Leave() { on_grpc_callback_thread = false; }
      } leave;
      // Let go while this still counts as gRPC's thread, for the channel's sake (above).
      struct Release {
        std::shared_ptr<Call>& call;
        ~Release() { call.reset(); }
      } release{state};
      // The answer is handed on from here, and the call's record may outlive this callback
      // in a `cancel` that is ending it right now: only the context stays behind.
      auto done = std::move(state->done);
      {
        std::lock_guard lock(state->channel->calls_mutex);
        state->channel->calls.erase(state);
      }
      if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        warn("rpc: " + status.error_message());
        return done(fail(SdkErrorKind::RpcRequestTimeout));
      }
      if (!status.ok()) {
        warn(std::string(state->failure_prefix) + status.error_message());
        return done(fail(SdkErrorKind::RpcRequestFailed));
      }
      if (state->response.has_header() && state->response.header().status() > kLastSuccessStatus) {
        warn("rpc: request failed with '" + state->response.header().message() + "'");
        return done(std::unexpected(status_error(state->response.header().status())));
      }
      done(std::move(*state->response.mutable_content()));
    });
  }

  void cancel() {
    std::set<std::shared_ptr<Call>> ending;
    {
      std::lock_guard lock(calls_mutex);
      cancelled = true;
      ending.swap(calls);
    }
    // Off the lock: gRPC may run a call's callback on this very thread.
    for (const auto& call : ending) call->context.TryCancel();
  }
};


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
  auto request = envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt);
  if (!request) return done(std::unexpected(request.error()));
  Channel::call(
      channel_, [](auto* api, auto... args) { api->IdentityResolve(std::move(args)...); }, std::move(*request),
      options_.call_deadline, kServicePrefix,
      [done = std::move(done)](Result<std::string> content) {
        if (!content) return done(std::unexpected(content.error()));
        ::rpc::IdentityResolveResponse response;
        if (!decode(*content, response)) return done(fail(SdkErrorKind::RpcBadRequest));
        std::vector<Bytes> log;
        log.reserve(static_cast<std::size_t>(response.log_size()));
        for (const auto& operation : response.log()) log.push_back(bytes_of(operation));
        done(std::move(log));
      });
}

void Rpc::identity_execute(Bytes address, Bytes operation, Completion<void> done) {
  ::rpc::IdentityExecuteRequest inner;
  fill_header(inner.mutable_header());
  inner.set_address(text_of(address));
  inner.set_operation(text_of(operation));
  auto request = envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt);
  if (!request) return done(std::unexpected(request.error()));
  Channel::call(
      channel_, [](auto* api, auto... args) { api->IdentityExecute(std::move(args)...); }, std::move(*request),
      options_.call_deadline, kServicePrefix,
      [done = std::move(done)](Result<std::string> content) {
        if (!content) return done(std::unexpected(content.error()));
        done({});
      });
}

void Rpc::register_key(Bytes signing_key, const IntegrityProvider& integrity, Completion<Bytes> done) {
  ::rpc::RegisterRequest inner;
  fill_header(inner.mutable_header());
  inner.set_signing_key(text_of(signing_key));
  std::string encoded = inner.SerializeAsString();
  auto attestation = attest(integrity, encoded);
  if (!attestation) return done(std::unexpected(attestation.error()));
  auto request = envelope(authenticator_.get(), std::move(encoded), *attestation);
  if (!request) return done(std::unexpected(request.error()));
  Channel::call(
      channel_, [](auto* api, auto... args) { api->Register(std::move(args)...); }, std::move(*request),
      options_.call_deadline, kServicePrefix,
      [done = std::move(done)](Result<std::string> content) {
        if (!content) return done(std::unexpected(content.error()));
        ::rpc::RegisterResponse response;
        if (!decode(*content, response)) return done(fail(SdkErrorKind::RpcBadRequest));
        done(bytes_of(response.identity_token()));
      });
}

void Rpc::document_scan(ObjectReference object, Completion<ScannedDocument> done) {
  ::rpc::DocumentScanRequest inner;
  fill_header(inner.mutable_header());
  fill_reference(inner.mutable_object(), object);
  auto request = envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt);
  if (!request) return done(std::unexpected(request.error()));
  Channel::call(
      channel_, [](auto* api, auto... args) { api->DocumentScan(std::move(args)...); }, std::move(*request),
      options_.call_deadline, kOperationPrefix,
      [done = std::move(done)](Result<std::string> content) {
        if (!content) return done(std::unexpected(content.error()));
        ::rpc::DocumentScanResponse response;
        if (!decode(*content, response)) return done(fail(SdkErrorKind::RpcBadRequest));
        ScannedDocument document{response.document_type(), {}};
        for (const auto& field : response.fields()) document.fields.emplace_back(field.key(), field.value());
        done(std::move(document));
      });
}

void Rpc::backup_create(std::string holder, Bytes presentation, Bytes key, Completion<void> done) {
  ::rpc::BackupCreateRequest inner;
  fill_header(inner.mutable_header());
  inner.set_holder(std::move(holder));
  inner.set_presentation(text_of(presentation));
  inner.set_key(text_of(key));
  auto request = envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt);
  if (!request) return done(std::unexpected(request.error()));
  Channel::call(
      channel_, [](auto* api, auto... args) { api->BackupCreate(std::move(args)...); }, std::move(*request),
      options_.call_deadline, kOperationPrefix,
      [done = std::move(done)](Result<std::string> content) {
        if (!content) return done(std::unexpected(content.error()));
        done({});
      });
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
  if (!attestation) return done(std::unexpected(attestation.error()));
  auto request = envelope(nullptr, std::move(encoded), *attestation);
  if (!request) return done(std::unexpected(request.error()));
  Channel::call(
      channel_, [](auto* api, auto... args) { api->BackupRestore(std::move(args)...); }, std::move(*request),
      options_.call_deadline, kOperationPrefix,
      [done = std::move(done)](Result<std::string> content) {
        if (!content) return done(std::unexpected(content.error()));
        ::rpc::BackupRestoreResponse response;
        if (!decode(*content, response)) return done(fail(SdkErrorKind::RpcBadRequest));
        BackupRestoreResult result{bytes_of(response.encryption_key()), {}};
        for (const auto& credential : response.credentials()) result.credentials.push_back(bytes_of(credential));
        done(std::move(result));
      });
}

void Rpc::push_notify(std::string payload, std::vector<Bytes> tokens, Completion<void> done) {
  ::rpc::PushNotifyRequest inner;
  fill_header(inner.mutable_header());
  inner.set_payload(std::move(payload));
  for (const auto& token : tokens) inner.add_tokens(text_of(token));
  auto request = envelope(authenticator_.get(), inner.SerializeAsString(), std::nullopt);
  if (!request) return done(std::unexpected(request.error()));
  Channel::call(
      channel_, [](auto* api, auto... args) { api->PushNotify(std::move(args)...); }, std::move(*request),
      options_.call_deadline, kOperationPrefix,
      [done = std::move(done)](Result<std::string> content) {
        if (!content) return done(std::unexpected(content.error()));
        done({});
      });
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
