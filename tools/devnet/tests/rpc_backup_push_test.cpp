// What the devnet's rpc service refuses of backup and push requests, spoken to over a raw
// gRPC stub so that requests the SDK would never build can be sent.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

#include "../../../sdk/core/tests/credential/test_support.hpp"
#include "credential/presentation.hpp"
#include "rpc/rpc_server.hpp"
#include "token/authenticator.hpp"
#include "token/token.hpp"
#include "transport/rpc/api.grpc.pb.h"

namespace {

using namespace vumo::core;
using credential::Address;
using Bytes = std::vector<std::uint8_t>;

// Protobuf `bytes` fields are `std::string` in C++, so the bytes are copied over one for one,
// zeros included.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds the JSON of a presentation holding one "EmailCredential", issued to `holder` by an issuer
// made up for this call. With `sign` false the holder's proof is left out while the credential
// inside stays signed by its issuer, so only the holder's signature is missing.
std::string signed_presentation(const keypair::SigningKeyPair& holder, bool sign) {
  const Address address = Address::key(holder.public_key);
  const auto issuer = keypair::SigningKeyPair::generate();
  credential::Presentation presentation;
  presentation.context = {std::string(credential::CREDENTIALS_CONTEXT_V2)};
  presentation.type = {"VerifiablePresentation"};
  presentation.holder = address.fmt();
  presentation.verifiable_credential.push_back(credential::testing::issue(
      credential::testing::make_credential(credential::testing::ixom_of(issuer), address, "EmailCredential"), issuer,
      1750000000));
  if (!sign) {
    // The last initialiser, the empty braces, is where a signed presentation would have its
    // proofs; the other fields are copied over unchanged.
    credential::VerifiablePresentation unsigned_one{presentation.id, presentation.context, presentation.type,
                                                    presentation.holder, presentation.verifiable_credential, {}};
    return *unsigned_one.to_json();
  }
  return *presentation.sign({{address, holder}}, 1750000500)->to_json();
}

// Each test gets its own server and a caller with a new key pair. A test serializes an inner
// message, wraps it with `request` and sends it with `status_of`, which returns the service's own
// status code.
class DevnetRpcBackupPush : public ::testing::Test {
 protected:
  // A derived fixture overrides this to start the server differently. The call from `SetUp`
  // reaches the override, because GoogleTest calls `SetUp` after the whole fixture is constructed.
  virtual vumo::devnet::RpcServer::Settings settings() { return {}; }

  void SetUp() override {
    auto server = vumo::devnet::RpcServer::start(settings());
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
    // `server_` or `stub_`.
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    stub_ = ::rpc::Api::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
    authenticator_.set_keypair(keypair::SigningKeyPair::generate());
  }

  // The envelope around `inner`, with an authentication token over it when `authenticated`
  // and a DeviceCheck attestation when `attested`.
  ::rpc::Request request(const std::string& inner, bool authenticated, bool attested = false) {
    ::rpc::Request out;
    if (authenticated) {
      // The token is signed over the serialized bytes of `inner`, the same bytes set as the
      // content below. Serializing the message again in between could give other bytes and spoil
      // the match. The view only borrows `inner`, which outlives the call.
      auto tokens = token::issue_authentication_token(
          authenticator_, token::ByteView(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()));
      out.mutable_authorization()->set_token(text_of(tokens->authentication));
    }
    if (attested) out.mutable_integrity()->mutable_device_check()->set_token("attested");
    out.set_content(inner);
    return out;
  }

  std::int32_t status_of(grpc::Status (::rpc::Api::Stub::*method)(grpc::ClientContext*, const ::rpc::Request&,
                                                                   ::rpc::Response*),
                         const ::rpc::Request& sent) {
    // gRPC allows a client context to be used for one call only, so each request gets a new one.
    grpc::ClientContext context;
    ::rpc::Response response;
    // Refusals such as 401 or 404 travel in the response header while the gRPC call itself
    // succeeds. A gRPC status that is not OK therefore means that the call broke down, and fails
    // the test on its own.
    const auto status = ((*stub_).*method)(&context, sent, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.header().status();
  }

  // Members are destroyed in reverse order, so the stub goes before the server it talks to.
  std::unique_ptr<vumo::devnet::RpcServer> server_;
  std::unique_ptr<::rpc::Api::Stub> stub_;
  token::Authenticator authenticator_;
};

TEST_F(DevnetRpcBackupPush, RefusesWhatTheServiceWould) {
  const auto holder = keypair::SigningKeyPair::generate();
  const std::string holder_text = Address::key(holder.public_key).fmt();
  // The holder field and the presentation are passed separately so that a case can make them
  // disagree: a request may name one holder and carry a presentation signed by another.
  auto create = [&](std::string holder_field, std::string presentation) {
    ::rpc::BackupCreateRequest inner;
    inner.set_holder(std::move(holder_field));
    inner.set_presentation(std::move(presentation));
    inner.set_key("k");
    return inner.SerializeAsString();
  };
  ::rpc::BackupRestoreRequest restore;
  // The create requests here set no such ids. What ties this restore to a backup is the holder in
  // its presentation, the same `holder` that the accepted create uses.
  restore.mutable_first()->set_id(std::string(32, 'a'));
  restore.mutable_second()->set_id(std::string(32, 'b'));
  restore.set_presentation(signed_presentation(holder, true));
  ::rpc::PushNotifyRequest push;
  push.set_payload("c2VhbGVk");
  push.add_tokens("t");
  ::rpc::PushNotifyRequest empty_push;
  // The payload is left unset, which reads as empty on the other side. The token list is filled,
  // so the payload is the only thing wrong with this push.
  empty_push.add_tokens("t");

  using Stub = ::rpc::Api::Stub;
  struct Case {
    const char* name;
    grpc::Status (Stub::*method)(grpc::ClientContext*, const ::rpc::Request&, ::rpc::Response*);
    ::rpc::Request sent;
    std::int32_t status;
  };
  // Order matters for the backup rows. The same attested restore gets 404 while only refused
  // creates have gone before it, which shows that they stored nothing, and 200 once the "create"
  // row has been accepted. Restores are admitted by attestation, not by an authentication token:
  // the row with a token but no attestation gets 401. All requests are built and signed before the
  // first is sent.
  const Case cases[] = {
      {"push without token", &Stub::PushNotify, request(push.SerializeAsString(), false), 401},
      {"push without payload", &Stub::PushNotify, request(empty_push.SerializeAsString(), true), 400},
      {"push", &Stub::PushNotify, request(push.SerializeAsString(), true), 200},
      {"create for another holder", &Stub::BackupCreate,
       request(create(Address::key(keypair::SigningKeyPair::generate().public_key).fmt(),
                      signed_presentation(holder, true)),
               true),
       400},
      {"create unsigned", &Stub::BackupCreate, request(create(holder_text, signed_presentation(holder, false)), true),
       400},
      {"create without token", &Stub::BackupCreate, request(create(holder_text, signed_presentation(holder, true)), false),
       401},
      {"restore before any create", &Stub::BackupRestore, request(restore.SerializeAsString(), false, true), 404},
      {"create", &Stub::BackupCreate, request(create(holder_text, signed_presentation(holder, true)), true), 200},
      {"restore without attestation", &Stub::BackupRestore, request(restore.SerializeAsString(), true), 401},
      {"restore", &Stub::BackupRestore, request(restore.SerializeAsString(), false, true), 200},
  };
  for (const auto& c : cases) {
    // Names the row in a failure reported from inside `status_of` as well, where the case is not
    // known.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(c.method, c.sent), c.status);
  }
  // Only the accepted push was kept; every restore request was, refused or not.
  const auto pushed = server_->push_notifications();
  // Of the three pushes, answered 401, 400 and 200, one is left. The assertion is fatal because
  // `pushed[0]` is read next.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].payload, "c2VhbGVk");
  // The tokens come back as bytes, so the text "t" is compared as a vector of the one byte 't'.
  EXPECT_EQ(pushed[0].tokens, std::vector<Bytes>{Bytes{'t'}});
  // The three are the restores answered 404, 401 and 200.
  EXPECT_EQ(server_->backup_restores().size(), 3u);
}

// A keeper that cannot keep the backup: the create fails visibly and nothing is restored from
// it, as nothing would be after a restart.
class DevnetRpcUnkeptBackup : public DevnetRpcBackupPush {
 protected:
  vumo::devnet::RpcServer::Settings settings() override {
    vumo::devnet::RpcServer::Settings settings;
    // Returning false tells the server that the backup was not kept, which turns a create that
    // would otherwise get 200 into a 500.
    settings.on_backup = [](const vumo::devnet::RpcServer::Settings::Backup&) { return false; };
    return settings;
  }
};

// Both requests are well formed and properly admitted, like the accepted ones in the test above,
// so the keeper's answer is the only difference.
TEST_F(DevnetRpcUnkeptBackup, CreateFailsAndLeavesNothingToRestore) {
  const auto holder = keypair::SigningKeyPair::generate();
  ::rpc::BackupCreateRequest create;
  create.set_holder(Address::key(holder.public_key).fmt());
  create.set_presentation(signed_presentation(holder, true));
  create.set_key("k");
  ::rpc::BackupRestoreRequest restore;
  restore.mutable_first()->set_id(std::string(32, 'a'));
  restore.mutable_second()->set_id(std::string(32, 'b'));
  restore.set_presentation(signed_presentation(holder, true));

  EXPECT_EQ(status_of(&::rpc::Api::Stub::BackupCreate, request(create.SerializeAsString(), true)), 500);
  // This must follow the failed create. A 404, the same answer as for a holder who never made a
  // backup, shows that the server did not hold on to it in memory either.
  EXPECT_EQ(status_of(&::rpc::Api::Stub::BackupRestore, request(restore.SerializeAsString(), false, true)), 404);
}

}  // namespace
