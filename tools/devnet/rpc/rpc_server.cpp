#include "rpc/rpc_server.hpp"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "common/credentials.hpp"
#include "hashgraph/hashgraph.hpp"
#include "token/token.hpp"
#include "transport/rpc/api.grpc.pb.h"

namespace vumo::devnet {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kAddressSize = 33;
constexpr std::size_t kRecordedRegistrations = 1024;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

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
  if (token.empty() && !required) return {};
  if (token.empty()) return "authentication token missing";
  return check_authentication_token(view(token), view(request.content()), now_unix_seconds());
}

class ApiService final : public ::rpc::Api::Service {
 public:
  explicit ApiService(core::keypair::SigningKeyPair issuer) : issuer_(std::move(issuer)) {}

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
      std::lock_guard lock(register_mutex_);
      if (register_identity_tokens_.size() == kRecordedRegistrations) {
        register_identity_tokens_.erase(register_identity_tokens_.begin());
      }
      register_identity_tokens_.push_back(bytes_of(request->authorization().identity_token()));
      tamper = registration_tamper_;
    }
    if (auto refused = check_authorization(*request, true); !refused.empty()) return answer(response, 401, refused);
    const auto& integrity = request->integrity();
    const ::rpc::Attestation* attestation = integrity.has_device_check()      ? &integrity.device_check()
                                            : integrity.has_play_integrity() ? &integrity.play_integrity()
                                                                             : nullptr;
    if (attestation == nullptr || attestation->token().empty()) {
      return answer(response, 403, "integrity attestation missing");
    }
    ::rpc::RegisterRequest inner;
    if (!inner.ParseFromString(request->content())) return answer(response, 400, "malformed register request");
    const Bytes key = bytes_of(inner.signing_key());
    if (key.size() != kAddressSize || key[0] != static_cast<std::uint8_t>(core::keypair::KeyType::Signing)) {
      return answer(response, 400, "signing key must be a 33-byte signing public key");
    }
    Bytes token = issue_registration_token(issuer_, key, key, now_unix_seconds(), core::token::kNeverExpires);
    if (tamper) tamper(token);
    ::rpc::RegisterResponse out;
    out.set_identity_token(std::string(token.begin(), token.end()));
    return answer(response, 200, "", out.SerializeAsString());
  }

  grpc::Status IdentityResolve(grpc::ServerContext*, const ::rpc::Request* request,
                               ::rpc::Response* response) override {
    if (auto refused = check_authorization(*request, false); !refused.empty()) return answer(response, 401, refused);
    ::rpc::IdentityResolveRequest inner;
    if (!inner.ParseFromString(request->content())) return answer(response, 400, "malformed identity resolve request");
    if (inner.address().size() != kAddressSize) return answer(response, 400, "address must be 33 bytes");
    ::rpc::IdentityResolveResponse out;
    {
      std::lock_guard lock(mutex_);
      auto found = documents_.find(bytes_of(inner.address()));
      if (found == documents_.end()) return answer(response, 404, "identity not found");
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
    const Bytes address = bytes_of(inner.address());
    if (address.size() != kAddressSize) return answer(response, 400, "address must be 33 bytes");
    // Held across validation so that two operations for one document cannot both pass
    // against the same predecessor.
    std::lock_guard lock(mutex_);
    auto& operations = documents_[address];
    auto document = core::hashgraph::Hashgraph::from_operations(operations);
    if (!document) return answer(response, 500, "stored document does not rebuild: " + document.error().text());
    if (auto executed = document->execute(view(inner.operation()), true); !executed) {
      if (operations.empty()) documents_.erase(address);
      return answer(response, 400, executed.error().text());
    }
    if (document->identifier() != address) {
      if (operations.empty()) documents_.erase(address);
      return answer(response, 400, "operation belongs to another identity");
    }
    operations.push_back(bytes_of(inner.operation()));
    return answer(response, 200, "");
  }

 private:
  std::mutex mutex_;
  std::map<Bytes, std::vector<Bytes>> documents_;  // guarded by mutex_; operations in sequence

  const core::keypair::SigningKeyPair issuer_;
  mutable std::mutex register_mutex_;
  std::vector<Bytes> register_identity_tokens_;         // guarded by register_mutex_
  std::function<void(Bytes&)> registration_tamper_;  // guarded by register_mutex_
};

}  // namespace

struct RpcServer::Impl {
  explicit Impl(core::keypair::SigningKeyPair issuer) : service(std::move(issuer)) {}
  ApiService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

RpcServer::RpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RpcServer::~RpcServer() {
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
}

std::uint16_t RpcServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

const std::vector<std::uint8_t>& RpcServer::issuer_public_key() const { return impl_->service.issuer_public_key(); }

std::vector<std::vector<std::uint8_t>> RpcServer::register_identity_tokens() const {
  return impl_->service.register_identity_tokens();
}

void RpcServer::set_registration_tamper(std::function<void(std::vector<std::uint8_t>&)> tamper) {
  impl_->service.set_registration_tamper(std::move(tamper));
}

std::expected<std::unique_ptr<RpcServer>, std::string> RpcServer::start(const Settings& settings) {
  auto issuer = settings.issuer ? *settings.issuer : core::keypair::SigningKeyPair::generate();
  if (issuer.public_key.size() != core::keypair::kPublicKeySize ||
      issuer.secret_key.size() != core::keypair::kSigningSecretKeySize) {
    return std::unexpected("rpc: the registration issuer key is malformed");
  }
  auto impl = std::make_unique<Impl>(std::move(issuer));
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (settings.tls) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({settings.tls->private_key_pem, settings.tls->certificate_pem});
    credentials = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort(settings.host + ":" + std::to_string(settings.port), credentials, &impl->port);
  builder.RegisterService(&impl->service);
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return std::unexpected("rpc: cannot listen on " + settings.host + ":" + std::to_string(settings.port));
  }
  return std::unique_ptr<RpcServer>(new RpcServer(std::move(impl)));
}

}  // namespace vumo::devnet
