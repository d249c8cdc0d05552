#pragma once

// A stand-in for the operator's admin service: a real gRPC server over TLS on 127.0.0.1 that
// checks each call's token with the shared key, records what it received and answers as the
// test tells it to.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_server.hpp"
#include "internal/proto/admin.grpc.pb.h"
#include "test_tls.hpp"

namespace fake_operator {

struct Received {
  std::string requestBytes;  // the envelope as serialised again on this side
  admin::Request request;
  admin::ApplicationConfigStoreRequest content;
  std::uint64_t expiry = 0;
};

class FakeOperator final : public admin::Admin::Service {
 public:
  // `receivesAnySize`: no bound on a received message (gRPC's default is 4 MiB, as the
  // operator's), so that a test sees every call that was made, however large.
  explicit FakeOperator(std::string authKey, bool receivesAnySize = false)
      : authKey_(std::move(authKey)), certificate_(test_tls::MakeLocalhostCertificate()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({certificate_.privateKeyPem, certificate_.certificatePem});
    grpc::ServerBuilder builder;
    if (receivesAnySize) builder.SetMaxReceiveMessageSize(-1);
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeOperator() override {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    // Shutdown has waited for every handler, but inside gRPC, where ThreadSanitizer sees no
    // ordering; the handlers' own lock, taken once more, shows that they are done with what
    // goes next.
    std::lock_guard lock(mutex_);
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& rootCertificate() const { return certificate_.certificatePem; }

  // How the next calls are answered: a header with this status and message, no header, or a
  // gRPC error.
  void Answer(int status, std::string message = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    message_ = std::move(message);
    withoutHeader_ = false;
    failure_.reset();
  }
  void AnswerWithoutHeader() {
    std::lock_guard lock(mutex_);
    withoutHeader_ = true;
  }
  void FailWith(grpc::Status status) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(status);
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  grpc::Status ApplicationConfigStore(grpc::ServerContext*, const admin::Request* request,
                                      admin::Response* response) override {
    std::lock_guard lock(mutex_);
    const std::string& token = request->authorization().token();
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (auto refused = vumo::devnet::check_admin_token(authKey_, token, request->content(), now)) {
      return grpc::Status(*refused == "token must be 40 bytes" ? grpc::StatusCode::UNAUTHENTICATED
                                                               : grpc::StatusCode::PERMISSION_DENIED,
                          *refused);
    }
    std::uint64_t expiry = 0;
    for (int i = 0; i < 8; ++i) expiry = (expiry << 8) | static_cast<unsigned char>(token[i]);

    Received entry;
    request->SerializeToString(&entry.requestBytes);
    entry.request = *request;
    entry.content.ParseFromString(request->content());
    entry.expiry = expiry;
    received_.push_back(std::move(entry));
    if (failure_) return *failure_;
    if (!withoutHeader_) {
      response->mutable_header()->set_status(static_cast<admin::ResponseStatus>(status_));
      response->mutable_header()->set_message(message_);
    }
    return grpc::Status::OK;
  }

 private:
  std::string authKey_;
  test_tls::Certificate certificate_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  int status_ = 200;
  std::string message_;
  bool withoutHeader_ = false;
  std::optional<grpc::Status> failure_;
  std::vector<Received> received_;
};

}  // namespace fake_operator
