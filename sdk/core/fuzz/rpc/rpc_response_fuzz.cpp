// Answers of the network's rpc service, as the client reads them and the account uses them: a
// scripted service on loopback answers every call with the input's Response (the first byte
// picks the method called). Each answer gives a result or an error, never a crash; the
// operations of a resolved identity and the credentials of a restored backup are read as
// the account reads them.
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "credential/credential.hpp"
#include "hashgraph/hashgraph.hpp"
#include "keypair/keypair.hpp"
#include "token/authenticator.hpp"
#include "transport/rpc/api.grpc.pb.h"
#include "transport/rpc/rpc.hpp"

namespace {

using namespace vumo::core;
using transport::rpc::Bytes;
using transport::rpc::Completion;

class ScriptedApi final : public ::rpc::Api::Service {
 public:
  void script(::rpc::Response response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }

#define VUMO_FUZZ_METHOD(name)                                                                              \
  grpc::Status name(grpc::ServerContext*, const ::rpc::Request*, ::rpc::Response* response) override { \
    std::lock_guard lock(mutex_);                                                                           \
    *response = response_;                                                                                  \
    return grpc::Status::OK;                                                                                \
  }
  VUMO_FUZZ_METHOD(Register)
  VUMO_FUZZ_METHOD(IdentityResolve)
  VUMO_FUZZ_METHOD(IdentityExecute)
  VUMO_FUZZ_METHOD(DocumentScan)
  VUMO_FUZZ_METHOD(BackupCreate)
  VUMO_FUZZ_METHOD(BackupRestore)
  VUMO_FUZZ_METHOD(PushNotify)
#undef VUMO_FUZZ_METHOD

 private:
  std::mutex mutex_;
  ::rpc::Response response_;  // guarded by mutex_
};

struct Loopback {
  ScriptedApi service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<transport::rpc::Rpc> rpc;
};

Loopback& loopback() {
  static Loopback* instance = [] {
    auto* l = new Loopback;  // serves until the process ends
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&l->service);
    l->server = builder.BuildAndStart();
    if (!l->server || port == 0) std::abort();
    auto authenticator = std::make_shared<token::Authenticator>();
    authenticator->set_keypair(keypair::SigningKeyPair::generate());
    authenticator->set_registration_token(Bytes{1, 2, 3});
    auto rpc = transport::rpc::Rpc::connect("http://127.0.0.1:" + std::to_string(port) + "/", authenticator);
    if (!rpc) std::abort();
    l->rpc = *rpc;
    return l;
  }();
  return *instance;
}

// The answer is handed over to this thread and read here, as the account reads it on its runtime.
template <typename T>
Result<T> await(const std::function<void(Completion<T>)>& start) {
  std::promise<transport::rpc::Answer<T>> promise;
  start([&promise](transport::rpc::Answer<T> answer) { promise.set_value(std::move(answer)); });
  return promise.get_future().get().read();
}

Result<transport::rpc::Attestation> attest(const std::array<std::uint8_t, 32>&) {
  return transport::rpc::Attestation{transport::rpc::AttestationKind::PlayIntegrity, Bytes(33, 2), Bytes{7, 7}};
}

const transport::rpc::ObjectReference kObject{Bytes(32, 1), Bytes(44, 2)};

void call(transport::rpc::Rpc& rpc, std::uint8_t method) {
  switch (method % 7) {
    case 0: {
      auto log = await<std::vector<Bytes>>([&](auto done) { rpc.identity_resolve(Bytes(33, 3), 0, std::move(done)); });
      if (log) (void)hashgraph::Hashgraph::from_operations(*log);
      break;
    }
    case 1: (void)await<void>([&](auto done) { rpc.identity_execute(Bytes(33, 3), Bytes{1}, std::move(done)); }); break;
    case 2: (void)await<Bytes>([&](auto done) { rpc.register_key(Bytes(33, 4), attest, std::move(done)); }); break;
    case 3:
      (void)await<transport::rpc::ScannedDocument>([&](auto done) { rpc.document_scan(kObject, std::move(done)); });
      break;
    case 4:
      (void)await<void>([&](auto done) { rpc.backup_create("did:vumo:00", Bytes{'{', '}'}, Bytes(32, 5), std::move(done)); });
      break;
    case 5: {
      auto restored = await<transport::rpc::BackupRestoreResult>(
          [&](auto done) { rpc.backup_restore(kObject, kObject, Bytes{'{', '}'}, attest, std::move(done)); });
      if (!restored) break;
      for (const auto& text : restored->credentials) {
        (void)credential::VerifiableCredential::from_json(
            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      }
      break;
    }
    default: (void)await<void>([&](auto done) { rpc.push_notify("{}", {Bytes{9}}, std::move(done)); }); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)loopback();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ::rpc::Response response;
  if (!response.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  Loopback& l = loopback();
  l.service.script(std::move(response));
  call(*l.rpc, data[0]);
  return 0;
}
