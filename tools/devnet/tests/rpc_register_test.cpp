// The devnet's Register: which requests get a registration token, and what the token says.

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>

#include "keypair/keypair.hpp"
#include "rpc/rpc_server.hpp"
#include "token/authenticator.hpp"
#include "token/registration.hpp"
#include "transport/rpc/rpc.hpp"

namespace {

using namespace vumo::core;
using Bytes = std::vector<std::uint8_t>;

// Makes a provider that gives the same attestation on every call and ignores the 32 bytes it is
// handed. The token is captured by copy, so the provider can outlive this call; an empty one
// serves as the unattested case.
transport::rpc::IntegrityProvider attesting(Bytes attestation_token) {
  return [attestation_token](const std::array<std::uint8_t, 32>&) -> Result<transport::rpc::Attestation> {
    return transport::rpc::Attestation{transport::rpc::AttestationKind::DeviceCheck, Bytes(33, 3), attestation_token};
  };
}

// Runs a server with a known issuer and registers keys through the SDK's own client, so requests
// take the path a real caller's would.
class DevnetRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed gives the same issuer key pair in every run, while the caller's pair is new for
    // each test.
    seed.fill(9);
    issuer_ = keypair::SigningKeyPair::from_seed(seed);
    vumo::devnet::RpcServer::Settings settings;
    // The issuer has to be in the settings before the start; a server started without one makes
    // its own.
    settings.issuer = issuer_;
    auto server = vumo::devnet::RpcServer::start(settings);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    authenticator_->set_keypair(caller_);
  }

  // Turns the client's callback into a blocking call. Without an `authenticator` the fixture's is
  // used, which holds the caller's key pair; failing to connect is returned as an error like any
  // refusal.
  Result<Bytes> register_key(const Bytes& key, const transport::rpc::IntegrityProvider& integrity,
                             std::shared_ptr<token::Authenticator> authenticator = {}) {
    auto rpc = transport::rpc::Rpc::connect("http://127.0.0.1:" + std::to_string(server_->port()) + "/",
                                            authenticator ? authenticator : authenticator_);
    if (!rpc) return fail(rpc.error());
    // The callback holds this promise by reference, so the function must not return before the
    // answer is in. Waiting on the future below ensures that, and would block for good if the
    // callback were never called.
    std::promise<transport::rpc::Answer<Bytes>> answered;
    (*rpc)->register_key(key, integrity, [&](transport::rpc::Answer<Bytes> answer) {
      answered.set_value(std::move(answer));
    });
    return answered.get_future().get().read();
  }

  keypair::SigningKeyPair issuer_;
  keypair::SigningKeyPair caller_ = keypair::SigningKeyPair::generate();
  std::shared_ptr<token::Authenticator> authenticator_ = std::make_shared<token::Authenticator>();
  std::unique_ptr<vumo::devnet::RpcServer> server_;
};

TEST_F(DevnetRegister, AttestedKeyGetsATokenSignedByTheConfiguredIssuer) {
  EXPECT_EQ(server_->issuer_public_key(), issuer_.public_key);
  // The key being registered is not the caller's, so the check on `for_address` below shows that
  // the token names the registered key and not whoever signed the request.
  const Bytes key = keypair::SigningKeyPair::generate().public_key;
  auto issued = register_key(key, attesting({1, 2, 3}));
  ASSERT_TRUE(issued.has_value()) << issued.error().name();
  auto token = token::Token::decode(*issued);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->kind(), token::TokenKind::Registration);
  auto addresses = token::check_registration_token(*token, key);
  ASSERT_TRUE(addresses.has_value()) << addresses.error().name();
  EXPECT_EQ(addresses->for_address, key);
  EXPECT_EQ(addresses->from_address, issuer_.public_key);
  ASSERT_EQ(server_->register_identity_tokens().size(), 1u);
  // The server noted one entry for the one request, and it is empty since this test supplies no
  // identity token.
  EXPECT_TRUE(server_->register_identity_tokens()[0].empty());
}

TEST_F(DevnetRegister, RefusesUnattestedUnauthenticatedAndMalformedRequests) {
  const Bytes key = keypair::SigningKeyPair::generate().public_key;
  Bytes exchange_key = keypair::ExchangeKeyPair::generate().public_key;
  struct Case {
    std::string name;
    Bytes key;
    transport::rpc::IntegrityProvider integrity;
    std::shared_ptr<token::Authenticator> authenticator;
    SdkErrorKind expected;
  };
  // Each row spoils one thing and keeps the rest valid. A null authenticator means the fixture's,
  // while the newly made one has no key pair and so cannot authenticate. The short key has 32
  // bytes, one fewer than the 33 of a signing public key.
  const std::vector<Case> cases = {
      {"empty attestation", key, attesting({}), nullptr, SdkErrorKind::RpcForbidden},
      {"no authentication token", key, attesting({1}), std::make_shared<token::Authenticator>(),
       SdkErrorKind::RpcUnauthorized},
      {"short key", Bytes(32, 1), attesting({1}), nullptr, SdkErrorKind::RpcBadRequest},
      {"exchange key", exchange_key, attesting({1}), nullptr, SdkErrorKind::RpcBadRequest},
  };
  for (const auto& c : cases) {
    auto issued = register_key(c.key, c.integrity, c.authenticator);
    // Fatal, because `error()` may be read only from a result that failed.
    ASSERT_FALSE(issued.has_value()) << c.name;
    EXPECT_EQ(issued.error().kind(), c.expected) << c.name << ": " << issued.error().name();
  }
}

// Both servers are alive at once, so they also have to start side by side with the same default
// settings.
TEST(DevnetRegisterIssuer, AFreshIssuerForEveryStartWithoutSetting) {
  auto first = vumo::devnet::RpcServer::start({});
  auto second = vumo::devnet::RpcServer::start({});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)->issuer_public_key().size(), 33u);
  EXPECT_NE((*first)->issuer_public_key(), (*second)->issuer_public_key());
}

}  // namespace
