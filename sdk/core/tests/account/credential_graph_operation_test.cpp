/*
 * Checks how an account validates a chain of credentials when the identities behind it have to be
 * resolved first. Setup publishes an issuer, a person, an organisation and an application through
 * one account, then registers the issuer as trusted. The tests build signed presentations and pass
 * them to the graph call on either the publisher, whose store already holds the operations, or the
 * verifier, which has to fetch them. The relay's RPC call counter tells the two cases apart. Setup
 * has to finish first, because the liveness credential contains hashes of the published
 * operations.
 */
#include <gtest/gtest.h>

#include "../credential/test_support.hpp"
#include "credential/graph.hpp"
#include "devnet_fixture.hpp"
#include "identity_support.hpp"

namespace vumo::core::account::testing {
namespace {

using credential::Address;
using credential::JsonValue;
using credential::RevokedCredentials;
using credential::TrustedIssuerRegistry;
using credential::VerifiableCredential;
using credential::VerifiablePresentation;
using credential::testing::issue;
using credential::testing::make_credential;

Address ixom(const NetIdentity& identity) { return Address::ixom(identity.address()); }

// An organisation and its application, each with a key the person controls, published on the
// devnet by one account; a trusted issuer vouches for both and for the person's liveness.
class CredentialGraphOperation : public DevnetFixture {
 protected:
  void SetUp() override {
    DevnetFixture::SetUp();
    // With a network time of 1,000,000 this gives a genesis time of 990,000 and a signing time of
    // 990,100, so both are past when validation runs and signing follows publication.
    base_ = operation::network_now_seconds() - 10000;
    signed_ = base_ + 100;
    configure_connected(publisher_, "publisher.db", publisher_seen_);
    configure_connected(verifier_, "verifier.db", verifier_seen_);
    // Both fields are filled before the loop below takes keys and genesis from each identity. The
    // person also comes ahead of the two identities that name it as controller.
    organisation_.controlled = SigningKeyPair::generate();
    organisation_.controller = person_.address();
    application_.controlled = SigningKeyPair::generate();
    application_.controller = person_.address();
    for (const NetIdentity* identity : {&issuer_, &person_, &organisation_, &application_}) {
      ASSERT_TRUE(store_keys(publisher_, identity->keys()));
      auto genesis = identity->genesis(base_);
      ASSERT_TRUE(genesis);
      auto executed = execute(publisher_, *genesis);
      ASSERT_TRUE(executed) << executed.error().name();
    }
    registry_.issuer_add(ixom(issuer_));
    for (const auto& type : credential::registry::default_credential_types()) {
      ASSERT_TRUE(registry_.authority_grant(ixom(issuer_), type, 0, std::nullopt));
    }
  }

  // Resolves through the publisher, so building a credential leaves the verifier's store
  // untouched. The front operation is the genesis executed in setup.
  std::string first_operation_hash(const NetIdentity& identity) {
    auto operations = resolve(publisher_, identity.address());
    EXPECT_TRUE(operations && !operations->empty());
    return operation_hash(identity.address(), operations->front());
  }

  VerifiableCredential about(const NetIdentity& subject, const std::string& type,
                             const std::function<void(credential::Credential&)>& change = {}) {
    auto c = make_credential(ixom(issuer_), ixom(subject), type, signed_);
    // The change is applied before issuing, so the signature covers the altered content. An empty
    // function means the credential is issued as made.
    if (change) change(c);
    return issue(c, issuer_.assertion, signed_);
  }
  VerifiableCredential organisation_credential() { return about(organisation_, "OrganisationCredential"); }
  VerifiableCredential application_credential() {
    return about(application_, "ApplicationCredential", [&](credential::Credential& c) {
      // This claim ties the application to its organisation by address.
      c.credential_subject["subsidiaryOf"] = JsonValue(JsonValue::Object{{"id", JsonValue(ixom(organisation_).fmt())}});
    });
  }
  VerifiableCredential liveness_credential() {
    return about(person_, "LivenessCredential", [&](credential::Credential& c) {
      // One liveness credential carries both hashes, so the same one serves a chain for the
      // organisation alone or for the application.
      c.credential_subject["computedHashes"] = JsonValue(JsonValue::Array{
          JsonValue(first_operation_hash(organisation_)), JsonValue(first_operation_hash(application_))});
    });
  }

  VerifiablePresentation present(const NetIdentity& holder, std::vector<VerifiableCredential> credentials) {
    credential::Presentation p;
    p.context = {std::string(credential::CREDENTIALS_CONTEXT_V2)};
    p.type = {"VerifiablePresentation"};
    p.holder = credential::did_address_text(ixom(holder));
    p.verifiable_credential = std::move(credentials);
    // The holder signs with its authentication key, while the credentials inside were signed with
    // the issuer's assertion key.
    auto signed_presentation = p.sign({{ixom(holder), holder.authentication}}, signed_);
    EXPECT_TRUE(signed_presentation);
    return *signed_presentation;
  }

  // The application's full chain: its credential, its organisation's, the person's liveness.
  std::vector<VerifiablePresentation> chain() {
    return {present(application_, {application_credential()}), present(organisation_, {organisation_credential()}),
            present(person_, {liveness_credential()})};
  }

  Result<std::vector<VerifiableCredential>> valid_for(Account& account, std::vector<VerifiablePresentation> presentations,
                                                      const Address& subject, RevokedCredentials revoked = {}) {
    // The operation reports through a completion, so the helper blocks on the paired receiver
    // until the result arrives.
    auto [completion, receiver] = deliver_result<std::vector<VerifiableCredential>>();
    Account::credential_graph_valid_for(account.parts(), std::move(presentations), subject, registry_,
                                        std::move(revoked), std::move(completion));
    return receiver.wait();
  }

  std::int64_t base_ = 0;
  // Fixed once in setup, so a credential built again later in a test carries the same signing
  // time.
  std::int64_t signed_ = 0;
  // Declared before the accounts and therefore destroyed after them, as the accounts are
  // configured with these recorders.
  Seen publisher_seen_, verifier_seen_;
  Account publisher_, verifier_;
  NetIdentity issuer_, person_, organisation_, application_;
  TrustedIssuerRegistry registry_;
};

TEST_F(CredentialGraphOperation, ChainBuiltFromPublishedOperationsIsValid) {
  const auto presentations = chain();
  // Read after the chain is built, because hashing the first operations resolves identities too
  // and must not count towards the four.
  const auto before = rpc_->identity_resolve_calls();
  auto valid = valid_for(verifier_, presentations, ixom(application_));
  ASSERT_TRUE(valid) << valid.error().name();
  ASSERT_EQ(valid->size(), 1u);
  // Three presentations go in, but only the credential about the requested subject comes back.
  EXPECT_EQ(valid->front(), presentations[0].verifiable_credential[0]);
  // Four identities named, each fetched once and kept; the verifier has no rows for them, so
  // it asks again next time.
  EXPECT_EQ(rpc_->identity_resolve_calls(), before + 4);
  // One row for each of the four identities, its genesis.
  EXPECT_EQ(count(**verifier_.storage()->require(), "SELECT COUNT(*) FROM identity_operations;"), 4);

  // The publisher synced them when it executed them: everything comes from its store.
  auto cached = valid_for(publisher_, presentations, ixom(application_));
  ASSERT_TRUE(cached) << cached.error().name();
  EXPECT_EQ(cached->size(), 1u);
  EXPECT_EQ(rpc_->identity_resolve_calls(), before + 4);

  // No presentations: nothing to resolve, validation's answer for nothing.
  auto nothing = valid_for(verifier_, {}, ixom(application_));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(CredentialGraphOperation, OneFailurePerRule) {
  // A holder text that is no address.
  auto garbled = present(organisation_, {organisation_credential()});
  // The holder is replaced after signing, yet the expected error is the parser's own, so parsing
  // has to fail before the proof is judged.
  garbled.holder = "did:ixom:zz";
  auto unparsed = valid_for(verifier_, {garbled}, ixom(organisation_));
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error(), Address::parse("did:ixom:zz").error());

  // An identity the network does not know: the refresh's error, nothing validated.
  const NetIdentity stranger;
  // A presentation without credentials is enough here, since the holder itself has to be resolved.
  auto unknown = valid_for(verifier_, {present(stranger, {})}, ixom(stranger));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), SdkErrorKind::RpcNotFound);

  // Validation's own verdict passes through unchanged: no liveness for the organisation.
  auto lifeless = valid_for(verifier_, {present(organisation_, {organisation_credential()})}, ixom(organisation_));
  ASSERT_FALSE(lifeless);
  EXPECT_EQ(lifeless.error(), SdkErrorKind::CredentialLivenessRequirementsNotMet);

  // A revocation the caller knows of is refused.
  RevokedCredentials revoked;
  // The id comes from a separately built organisation credential and must match the one inside the
  // chain. The request is for the application, so a revoked link further up refuses the whole
  // chain.
  revoked.emplace(*credential::graph::revocation_id(organisation_credential()), true);
  auto refused = valid_for(verifier_, chain(), ixom(application_), revoked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkErrorKind::CredentialRevoked);

  // A credential whose period ended before now is not trusted.
  auto expired = about(organisation_, "OrganisationCredential", [&](credential::Credential& c) {
    // One second in the past is enough to expire it. The call still succeeds and returns an empty
    // list, unlike the revoked case, which is an error.
    c.valid_until = credential::format_timestamp(operation::network_now_seconds() - 1);
  });
  auto passed_over = valid_for(verifier_, {present(organisation_, {expired}), present(person_, {liveness_credential()})},
                               ixom(organisation_));
  ASSERT_TRUE(passed_over) << passed_over.error().name();
  EXPECT_TRUE(passed_over->empty());
  // The same request with an unexpired credential returns one result, which shows that expiry
  // alone emptied the list above.
  auto current = valid_for(verifier_, {present(organisation_, {organisation_credential()}),
                                       present(person_, {liveness_credential()})},
                           ixom(organisation_));
  ASSERT_TRUE(current) << current.error().name();
  EXPECT_EQ(current->size(), 1u);

  Account unconfigured;
  // The chain is still built through the configured publisher, so the error can only come from the
  // account under test.
  auto not_configured = valid_for(unconfigured, chain(), ixom(application_));
  ASSERT_FALSE(not_configured);
  EXPECT_EQ(not_configured.error(), SdkErrorKind::AccountNotConfigured);
}

}  // namespace
}  // namespace vumo::core::account::testing
