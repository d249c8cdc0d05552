#include <gtest/gtest.h>

#include "../hashgraph/operation_builder.hpp"
#include "credential/graph.hpp"
#include "encoding/hex.hpp"
#include "test_support.hpp"

using namespace vumo::core;
using namespace vumo::core::credential;
using namespace vumo::core::credential::testing;
namespace hg = vumo::core::hashgraph;
namespace hgt = vumo::core::hashgraph::testing;

namespace {

constexpr std::int64_t kNow = 1760000000;
constexpr std::int64_t kSigned = 1750000000;

using Pair = keypair::SigningKeyPair;

hg::Hashgraph build_document(const std::vector<Bytes>& operations) {
  hg::Hashgraph graph;
  for (const auto& op : operations) {
    auto ok = graph.execute(op, true);
    EXPECT_TRUE(ok) << ok.error().name();
  }
  return graph;
}

// One identity, kept as its real signed operations. Documents share their key nodes and
// only move, so every user gets a document of its own built from them.
struct Identity {
  Pair root = Pair::generate();
  Pair assertion = Pair::generate();
  Pair authentication = Pair::generate();
  std::vector<Bytes> operations;
  Address address() const { return Address::ixom(root.public_key); }
  hg::Hashgraph document() const { return build_document(operations); }
  void append(std::int64_t timestamp, std::vector<hgt::ActionSpec> actions, const std::vector<const Pair*>& signers) {
    operations.push_back(hgt::next_operation(document(), timestamp, std::move(actions), signers));
  }
};

// Genesis: root (invocation), assertion and authentication keys, and optionally a key that
// another identity controls and that co-signs.
void create(Identity& identity, const Pair* controlled = nullptr, const Bytes* controller = nullptr) {
  std::vector<hgt::ActionSpec> actions = {
      hgt::grant_embedded(identity.root.public_key, hg::kRoleInvocation | hg::kRoleVerification),
      hgt::grant_embedded(identity.assertion.public_key, hg::kRoleAssertion),
      hgt::grant_embedded(identity.authentication.public_key, hg::kRoleAuthentication)};
  std::vector<const Pair*> signers = {&identity.root, &identity.assertion, &identity.authentication};
  if (controlled) {
    actions.push_back(hgt::grant_reference(controlled->public_key, hg::kRoleInvocation, *controller));
    signers.push_back(controlled);
  }
  identity.append(kSigned - 1000, std::move(actions), signers);
}

// How a key that another identity controls enters a document.
enum class ControlledGrant { Reference, Embedded, IdentifierKey };

// Genesis in which the key of `form` names `controller` as its controller: a co-signing key
// granted by reference or with an embedded description, or the identifier key itself.
void create_controlled(Identity& identity, ControlledGrant form, const Pair& controlled, const Bytes& controller) {
  std::vector<hgt::ActionSpec> actions = {
      hgt::grant_embedded(identity.root.public_key, hg::kRoleInvocation | hg::kRoleVerification),
      hgt::grant_embedded(identity.assertion.public_key, hg::kRoleAssertion),
      hgt::grant_embedded(identity.authentication.public_key, hg::kRoleAuthentication)};
  std::vector<const Pair*> signers = {&identity.root, &identity.assertion, &identity.authentication};
  switch (form) {
    case ControlledGrant::Reference:
      actions.push_back(hgt::grant_reference(controlled.public_key, hg::kRoleInvocation, controller));
      signers.push_back(&controlled);
      break;
    case ControlledGrant::Embedded: {
      auto grant = hgt::grant_embedded(controlled.public_key, hg::kRoleInvocation);
      grant.controller = controller;
      actions.push_back(grant);
      signers.push_back(&controlled);
      break;
    }
    case ControlledGrant::IdentifierKey: actions[0].controller = controller; break;
  }
  identity.append(kSigned - 1000, std::move(actions), signers);
}

std::string operation_hash(const Identity& identity, std::size_t index) {
  const auto& bytes = identity.operations[index];
  const auto* signed_op = flatbuffers::GetRoot<hg::wire::SignedOperation>(bytes.data());
  return encoding::hex_encode(
      crypto::sha3_256({signed_op->operation()->data(), signed_op->operation()->size()}));
}

struct GraphFixture : ::testing::Test {
  Identity issuer, person, organisation;
  Pair organisation_controlled = Pair::generate();
  TrustedIssuerRegistry registry;
  GraphDocuments documents;
  RevokedCredentials revoked;

  void SetUp() override {
    create(issuer);
    create(person);
    create(organisation, &organisation_controlled, &person.root.public_key);
    registry.issuer_add(issuer.address());
    for (const auto& type : registry::default_credential_types()) ASSERT_TRUE(registry.authority_grant(issuer.address(), type, 0, std::nullopt));
    documents.emplace(issuer.address(), issuer.document());
    documents.emplace(person.address(), person.document());
    documents.emplace(organisation.address(), organisation.document());
  }

  VerifiableCredential org_credential() {
    return issue(make_credential(issuer.address(), organisation.address(), "OrganisationCredential"), issuer.assertion,
                 kSigned);
  }

  VerifiableCredential liveness_credential(JsonValue::Array hashes) {
    auto c = make_credential(issuer.address(), person.address(), "LivenessCredential");
    c.credential_subject["computedHashes"] = JsonValue(std::move(hashes));
    return issue(c, issuer.assertion, kSigned);
  }

  // Signed by the holder and, when given, by the subject of credentials about somebody else.
  VerifiablePresentation present(const Identity& holder, std::vector<VerifiableCredential> credentials,
                                 const Pair* signing_key = nullptr, const Identity* subject = nullptr) {
    Presentation p;
    p.context = {std::string(CREDENTIALS_CONTEXT_V2)};
    p.type = {"VerifiablePresentation"};
    p.holder = did_address_text(holder.address());
    p.verifiable_credential = std::move(credentials);
    std::vector<SigningKeyEntry> signers = {{holder.address(), signing_key ? *signing_key : holder.authentication}};
    if (subject) signers.push_back({subject->address(), subject->authentication});
    return *p.sign(signers, kSigned);
  }

  std::vector<VerifiablePresentation> chain() {
    return {present(organisation, {org_credential()}),
            present(person, {liveness_credential({JsonValue(operation_hash(organisation, 0))})})};
  }

  Result<std::vector<VerifiableCredential>> run(const std::vector<VerifiablePresentation>& presentations,
                                                const Address& subject) {
    return graph::validate(presentations, subject, registry, documents, revoked, kNow);
  }
};

}  // namespace

TEST_F(GraphFixture, OrganisationChainWithLivenessValidates) {
  auto result = run(chain(), organisation.address());
  ASSERT_TRUE(result) << result.error().name();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0], org_credential());
  // Credentials accepted for other holders support the checks but are not returned.
  auto for_person = run(chain(), person.address());
  ASSERT_TRUE(for_person);
  EXPECT_EQ(for_person->size(), 1u);
  EXPECT_TRUE(run({}, organisation.address())->empty());
}

TEST_F(GraphFixture, ForgedSelfIssuedCredentialIsValidButNotTrusted) {
  const Pair forger = Pair::generate();
  auto forged = issue(make_credential(Address::key(forger.public_key), organisation.address(), "EmailCredential"),
                      forger, kSigned);
  EXPECT_TRUE(forged.validate());
  auto result = run({present(organisation, {forged})}, organisation.address());
  ASSERT_TRUE(result) << result.error().name();
  EXPECT_TRUE(result->empty());
  // The same claim from the trusted issuer is believed.
  auto genuine = issue(make_credential(issuer.address(), organisation.address(), "EmailCredential"), issuer.assertion, kSigned);
  EXPECT_EQ(run({present(organisation, {genuine})}, organisation.address())->size(), 1u);
}

TEST_F(GraphFixture, UntrustedExpiredOrNotYetValidCredentialsArePassedOver) {
  auto expired_c = make_credential(issuer.address(), organisation.address(), "EmailCredential");
  expired_c.valid_until = format_timestamp(kNow - 1);
  auto future_c = make_credential(issuer.address(), organisation.address(), "PhoneCredential", kNow + 10);
  auto registry_late = registry;
  registry_late.issuer_remove(issuer.address());
  registry_late.issuer_add(issuer.address());
  ASSERT_TRUE(registry_late.authority_grant(issuer.address(), "EmailCredential", kSigned + 1, std::nullopt));
  const auto presentation = present(organisation, {issue(expired_c, issuer.assertion, kSigned),
                                                   issue(future_c, issuer.assertion, kSigned)});
  EXPECT_TRUE(run({presentation}, organisation.address())->empty());
  // The period includes its first second and ends before validUntil.
  auto current_c = make_credential(issuer.address(), organisation.address(), "EmailCredential", kNow);
  current_c.valid_until = format_timestamp(kNow + 1);
  EXPECT_EQ(run({present(organisation, {issue(current_c, issuer.assertion, kSigned)})}, organisation.address())->size(), 1u);
  auto email = issue(make_credential(issuer.address(), organisation.address(), "EmailCredential"), issuer.assertion, kSigned);
  EXPECT_TRUE(graph::validate({present(organisation, {email})}, organisation.address(), registry_late, documents,
                              revoked, kNow)->empty());
}

TEST_F(GraphFixture, OneFailurePerRule) {
  const Pair stranger = Pair::generate();
  std::vector<std::tuple<const char*, std::function<std::vector<VerifiablePresentation>()>, SdkErrorKind>> cases;
  cases.emplace_back("signer lacks authentication role",
                     [&] { return std::vector{present(organisation, {org_credential()}, &organisation.assertion)}; },
                     SdkErrorKind::PresentationSignerUnauthorized);
  cases.emplace_back("issuer signed with a key lacking assertion",
                     [&] {
                       return std::vector{present(organisation, {issue(make_credential(issuer.address(), organisation.address(), "OrganisationCredential"),
                                                                       issuer.authentication, kSigned)})};
                     },
                     SdkErrorKind::CredentialSignerUnauthorized);
  cases.emplace_back("issuer signed before its key existed",
                     [&] {
                       return std::vector{present(organisation, {issue(make_credential(issuer.address(), organisation.address(), "OrganisationCredential"),
                                                                       issuer.assertion, kSigned - 5000)})};
                     },
                     SdkErrorKind::CredentialSignerUnauthorized);
  cases.emplace_back("liveness missing", [&] { return std::vector{present(organisation, {org_credential()})}; },
                     SdkErrorKind::CredentialLivenessRequirementsNotMet);
  cases.emplace_back("liveness hash in upper case",
                     [&] {
                       auto upper = operation_hash(organisation, 0);
                       for (auto& c : upper) c = static_cast<char>(std::toupper(c));
                       return std::vector{present(organisation, {org_credential()}),
                                          present(person, {liveness_credential({JsonValue(upper)})})};
                     },
                     SdkErrorKind::CredentialLivenessRequirementsNotMet);
  cases.emplace_back("liveness hash before a number",
                     [&] {
                       return std::vector{present(organisation, {org_credential()}),
                                          present(person, {liveness_credential({JsonValue(operation_hash(organisation, 0)), JsonValue(1)})})};
                     },
                     SdkErrorKind::CredentialLivenessRequirementsNotMet);
  cases.emplace_back("application without subsidiaryOf",
                     [&] {
                       auto app = issue(make_credential(issuer.address(), organisation.address(), "ApplicationCredential"), issuer.assertion, kSigned);
                       return std::vector{present(organisation, {app})};
                     },
                     SdkErrorKind::CredentialSubjectRequiredFieldMissing);
  cases.emplace_back("subsidiaryOf without id",
                     [&] {
                       auto c = make_credential(issuer.address(), organisation.address(), "ApplicationCredential");
                       c.credential_subject["subsidiaryOf"] = JsonValue(JsonValue::Object{{"name", JsonValue("x")}});
                       return std::vector{present(organisation, {issue(c, issuer.assertion, kSigned)})};
                     },
                     SdkErrorKind::DIDAddressInvalid);
  cases.emplace_back("subject document missing",
                     [&] {
                       auto c = issue(make_credential(issuer.address(), Address::ixom(stranger.public_key), "EmailCredential"), issuer.assertion, kSigned);
                       auto p = present(organisation, {c});
                       (void)p.sign({{Address::key(stranger.public_key), stranger}}, kSigned);
                       return std::vector{p};
                     },
                     SdkErrorKind::CredentialSubjectNotFound);
  for (const auto& [name, make, error] : cases) {
    auto result = run(make(), organisation.address());
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), error) << name << ": " << result.error().name();
  }
}

TEST_F(GraphFixture, ApplicationNeedsItsOrganisationsCredential) {
  Identity application;
  Pair controlled = Pair::generate();
  create(application, &controlled, &person.root.public_key);
  documents.emplace(application.address(), application.document());
  auto c = make_credential(issuer.address(), application.address(), "ApplicationCredential");
  c.credential_subject["subsidiaryOf"] = JsonValue(JsonValue::Object{{"id", JsonValue(organisation.address().fmt())}});
  const auto app = issue(c, issuer.assertion, kSigned);
  const auto liveness = liveness_credential({JsonValue(operation_hash(organisation, 0)),
                                             JsonValue(operation_hash(application, 0))});
  auto without_org = run({present(application, {app}), present(person, {liveness})}, application.address());
  ASSERT_FALSE(without_org);
  EXPECT_EQ(without_org.error(), SdkErrorKind::CredentialAuthenticityRequirementsNotMet);
  auto with_org = run({present(application, {app}), present(organisation, {org_credential()}), present(person, {liveness})},
                      application.address());
  ASSERT_TRUE(with_org) << with_org.error().name();
  EXPECT_EQ(with_org->size(), 1u);
}

TEST_F(GraphFixture, RevokedAndMissingDocuments) {
  const auto credential = org_credential();
  revoked.emplace(*graph::revocation_id(credential), true);
  EXPECT_EQ(run(chain(), organisation.address()).error(), SdkErrorKind::CredentialRevoked);
  revoked.clear();
  documents.erase(issuer.address());
  EXPECT_EQ(run(chain(), organisation.address()).error(), SdkErrorKind::CredentialIssuerNotFound);
  documents.emplace(issuer.address(), issuer.document());
  documents.erase(organisation.address());
  EXPECT_EQ(run(chain(), organisation.address()).error(), SdkErrorKind::CredentialSignerNotFound);
}

TEST_F(GraphFixture, LivenessOfOneOperationDoesNotVouchForAnother) {
  // The person controls the organisation's key K (`organisation_controlled`), which co-signed
  // the genesis. A second operation adds a key; the person's liveness credential lists the
  // hashes of both operations, so it names the second one too. Whether the second operation
  // is believed must depend on who signed it: with K's signature it is; signed only by the
  // root key and the new key itself, nobody the person controls signed it and liveness is
  // not met.
  //
  // This is what the per-operation reset of the controlled signers decides. Were the set
  // carried over from the genesis, the pair (person, K) would still stand when the second
  // operation is checked: the person holds a trusted liveness credential, controls a node of
  // the document (K) and lists the second operation's hash, so the document without K's
  // second signature would pass exactly like the co-signed one. The two runs differ only in
  // K's signature.
  const Pair added = Pair::generate();
  auto run_with_second_operation = [&](const std::vector<const Pair*>& signers) {
    Identity variant = organisation;
    variant.append(kSigned - 500, {hgt::grant_embedded(added.public_key, hg::kRoleAssertion)}, signers);
    auto document = variant.document();
    EXPECT_EQ(document.operations().size(), 2u);
    documents.erase(organisation.address());
    documents.emplace(organisation.address(), std::move(document));
    const auto liveness =
        liveness_credential({JsonValue(operation_hash(variant, 0)), JsonValue(operation_hash(variant, 1))});
    return run({present(organisation, {org_credential()}), present(person, {liveness})}, organisation.address());
  };
  auto cosigned = run_with_second_operation({&organisation.root, &added, &organisation_controlled});
  ASSERT_TRUE(cosigned) << cosigned.error().name();
  EXPECT_EQ(cosigned->size(), 1u);
  auto without_k = run_with_second_operation({&organisation.root, &added});
  ASSERT_FALSE(without_k);
  EXPECT_EQ(without_k.error(), SdkErrorKind::CredentialLivenessRequirementsNotMet);
}

TEST_F(GraphFixture, LivenessFindsTheControlledKeyHoweverItWasGranted) {
  // The organisation's document names the person as controller of one key: granted by
  // reference, granted with an embedded description, or the identifier key itself. The
  // person's liveness credential is believed in every form; one whose subject controls no key
  // of the document is not.
  const std::pair<ControlledGrant, const char*> forms[] = {{ControlledGrant::Reference, "reference"},
                                                           {ControlledGrant::Embedded, "embedded"},
                                                           {ControlledGrant::IdentifierKey, "identifier key"}};
  for (const auto& [form, name] : forms) {
    SCOPED_TRACE(name);
    Identity org;
    const Pair controlled = Pair::generate();
    create_controlled(org, form, controlled, person.root.public_key);
    documents.erase(organisation.address());
    documents.emplace(org.address(), org.document());
    const auto org_vc =
        issue(make_credential(issuer.address(), org.address(), "OrganisationCredential"), issuer.assertion, kSigned);
    const JsonValue::Array hashes = {JsonValue(operation_hash(org, 0))};

    auto live = run({present(org, {org_vc}), present(person, {liveness_credential(hashes)})}, org.address());
    ASSERT_TRUE(live) << live.error().name();
    EXPECT_EQ(live->size(), 1u);

    // The same hashes vouched for by a liveness credential about the issuer, who controls
    // no key of the organisation's document.
    auto stranger_liveness = make_credential(issuer.address(), issuer.address(), "LivenessCredential");
    stranger_liveness.credential_subject["computedHashes"] = JsonValue(hashes);
    auto refused = run({present(org, {org_vc}),
                        present(person, {issue(stranger_liveness, issuer.assertion, kSigned)}, nullptr, &issuer)},
                       org.address());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SdkErrorKind::CredentialLivenessRequirementsNotMet);
    documents.erase(org.address());
  }
}
