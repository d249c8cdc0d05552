/*
 * Runs a gRPC service over TLS that stores application configurations in memory. A call passes the
 * token check first, then its content is parsed and appended to a list that stored() copies out.
 * The handler and stored() share that list under one mutex, since gRPC may run handlers on several
 * threads at once. start() hands out an AdminServer only once the port is bound, so the destructor
 * can rely on a running server.
 */
#include "admin/admin_server.hpp"

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "internal/proto/admin.grpc.pb.h"

namespace vumo::devnet {

std::optional<std::string> check_admin_token(std::string_view key, std::string_view token, std::string_view content,
                                             std::uint64_t now) {
  // 8 bytes of expiry and 32 of HMAC, so the fixed offsets below stay in range.
  if (token.size() != 40) return "token must be 40 bytes";
  std::uint64_t expiry = 0;
  // The last bytes 1 and 2 after six zeros give 1 * 256 + 2 = 258. Without the unsigned cast, a
  // byte from 0x80 up would sign-extend where char is signed and set all the higher bits.
  for (int i = 0; i < 8; ++i) expiry = (expiry << 8) | static_cast<unsigned char>(token[i]);
  std::string message(token.substr(0, 8));
  message.append(content);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), digest, &length) == nullptr ||
      length != 32 || CRYPTO_memcmp(digest, token.data() + 8, 32) != 0) {
    return "invalid token";
  }
  // Compared after the HMAC, so only a token made with the key is answered as expired. One whose
  // expiry equals now still passes.
  if (expiry < now) return "token expired";
  return std::nullopt;
}

namespace {

class Service final : public admin::Admin::Service {
 public:
  explicit Service(std::string key) : key_(std::move(key)) {}

  grpc::Status ApplicationConfigStore(grpc::ServerContext*, const admin::Request* request,
                                      admin::Response* response) override {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (auto refused = check_admin_token(key_, request->authorization().token(), request->content(), now)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, *refused);
    }
    admin::ApplicationConfigStoreRequest content;
    if (!content.ParseFromString(request->content()) || content.application_address().empty()) {
      // A refused token fails the call itself, while malformed content is answered inside a
      // successful call, through the header's status.
      response->mutable_header()->set_status(admin::StatusBadRequest);
      response->mutable_header()->set_message("malformed application configuration request");
      return grpc::Status::OK;
    }
    {
      std::lock_guard lock(mutex_);
      // Repeated calls for one address each add an entry, in order of arrival; nothing is
      // replaced.
      stored_.push_back({content.application_address(), content.application_config().SerializeAsString()});
    }
    response->mutable_header()->set_status(admin::StatusOK);
    return grpc::Status::OK;
  }

  std::vector<AdminServer::Stored> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  std::string key_;
  mutable std::mutex mutex_;
  std::vector<AdminServer::Stored> stored_;
};

}  // namespace

struct AdminServer::Impl {
  // Declared before the server so that it is destroyed after it: the server holds a plain pointer
  // to the service.
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Calls still running after one second are cancelled.
AdminServer::~AdminServer() { impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }

std::expected<std::unique_ptr<AdminServer>, std::string> AdminServer::start(Settings settings) {
  // An empty key would let anyone compute a valid token.
  if (settings.auth_key.empty()) return std::unexpected("the admin service needs an authorisation key");
  auto impl = std::make_unique<Impl>();
  impl->service = std::make_unique<Service>(std::move(settings.auth_key));
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({settings.tls.private_key_pem, settings.tls.certificate_pem});
  grpc::ServerBuilder builder;
  // gRPC shares a port with any other gRPC server by default: a second network on the same
  // port would then take some of the calls instead of failing to start.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The bound port is written through this pointer during BuildAndStart(), so impl must already be
  // at its final address.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(settings.port), grpc::SslServerCredentials(tls), &impl->port);
  builder.RegisterService(impl->service.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return std::unexpected("admin: cannot listen on 127.0.0.1:" + std::to_string(settings.port));
  }
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(impl)));
}

std::uint16_t AdminServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::vector<AdminServer::Stored> AdminServer::stored() const { return impl_->service->stored(); }

}  // namespace vumo::devnet
