/*
 * Measures how long it takes to validate a single credential, a presentation with a growing number
 * of credentials, and a whole graph of presentations and identity documents. Each benchmark
 * generates its keys and signs its input before the timed loop, so key generation and signing are
 * not counted. The loops pass their result to DoNotOptimize, which stops the compiler from
 * dropping the call. The graph benchmark also validates its input once beforehand, because timing
 * a refusal would give a meaningless figure.
 */
#include <benchmark/benchmark.h>

#include "../hashgraph/operation_builder.hpp"
#include "credential/graph.hpp"
#include "credential/presentation.hpp"
#include "encoding/hex.hpp"
#include "test_support.hpp"

using namespace vumo::core;
using namespace vumo::core::credential;
using namespace vumo::core::credential::testing;

namespace {

// The function-local static creates the pair on first use and returns the same one afterwards, so
// the issuer named in a sample and the key that signs it always belong together.
const keypair::SigningKeyPair& issuer_key() {
  static const auto pair = keypair::SigningKeyPair::generate();
  return pair;
}

// The claims are added before issue is called, because the signature covers them; changing the
// subject afterwards would make validate fail.
VerifiableCredential sample(const Address& subject) {
  auto c = make_credential(Address::ixom(issuer_key().public_key), subject, "EmailCredential");
  c.credential_subject["email"] = JsonValue("someone@example.org");
  c.credential_subject["verified"] = JsonValue(true);
  return issue(c, issuer_key(), 1750000000);
}

void BM_CredentialCanonicalAndVerify(benchmark::State& state) {
  const auto holder = keypair::SigningKeyPair::generate();
  const auto vc = sample(Address::ixom(holder.public_key));
  for (auto _ : state) benchmark::DoNotOptimize(vc.validate());
}
BENCHMARK(BM_CredentialCanonicalAndVerify);

// The argument is the number of credentials. Holder and subject are the same identity in each of
// them, so one holder key is enough to sign the presentation.
void BM_PresentationValidate(benchmark::State& state) {
  const auto holder = keypair::SigningKeyPair::generate();
  Presentation p;
  p.context = {std::string(CREDENTIALS_CONTEXT_V2)};
  p.type = {"VerifiablePresentation"};
  p.holder = did_address_text(Address::ixom(holder.public_key));
  for (int i = 0; i < state.range(0); ++i) p.verifiable_credential.push_back(sample(Address::ixom(holder.public_key)));
  const auto vp = *p.sign({{Address::ixom(holder.public_key), holder}}, 1750000000);
  for (auto _ : state) benchmark::DoNotOptimize(vp.validate());
}
BENCHMARK(BM_PresentationValidate)->Arg(1)->Arg(5)->Arg(50);

// Graph validation of an organisation credential whose organisation document holds
// `state.range(0)` operations, each co-signed by a key a person controls, and the person's
// liveness credential listing every operation's hash.
void BM_GraphValidate(benchmark::State& state) {
  namespace hg = vumo::core::hashgraph;
  namespace hgt = vumo::core::hashgraph::testing;
  using Pair = keypair::SigningKeyPair;
  // Signatures use this fixed time and validation runs at 1000 seconds after it, so the outcome
  // does not depend on the clock.
  constexpr std::int64_t kSigned = 1750000000;
  const auto operation_count = static_cast<std::size_t>(state.range(0));

  const Pair issuer_root = Pair::generate(), issuer_assertion = Pair::generate();
  const Pair person_root = Pair::generate(), person_authentication = Pair::generate();
  const Pair org_root = Pair::generate(), org_authentication = Pair::generate(), controlled = Pair::generate();

  // Builds the first operation of a document on top of an empty hashgraph, dated 100000 seconds
  // before the credentials are signed. Every key that the callers grant is also in their signer
  // list.
  auto genesis = [](std::vector<hgt::ActionSpec> actions, const std::vector<const Pair*>& signers) {
    return std::vector<Bytes>{hgt::next_operation(hg::Hashgraph{}, kSigned - 100000, std::move(actions), signers)};
  };
  const auto issuer_ops = genesis({hgt::grant_embedded(issuer_root.public_key, hg::kRoleInvocation),
                                   hgt::grant_embedded(issuer_assertion.public_key, hg::kRoleAssertion)},
                                  {&issuer_root, &issuer_assertion});
  const auto person_ops = genesis({hgt::grant_embedded(person_root.public_key, hg::kRoleInvocation),
                                   hgt::grant_embedded(person_authentication.public_key, hg::kRoleAuthentication)},
                                  {&person_root, &person_authentication});
  // The third grant is what links the two documents: the key "controlled" acts for the
  // organisation but is recorded by reference to the person's root key.
  auto org_ops = genesis({hgt::grant_embedded(org_root.public_key, hg::kRoleInvocation),
                          hgt::grant_embedded(org_authentication.public_key, hg::kRoleAuthentication),
                          hgt::grant_reference(controlled.public_key, hg::kRoleInvocation, person_root.public_key)},
                         {&org_root, &org_authentication, &controlled});
  hg::Hashgraph org_document = *hg::Hashgraph::from_operations(org_ops);
  std::vector<Pair> added_keys;
  added_keys.reserve(operation_count);
  // The genesis operation counts towards the total, so an argument of 100 adds 99 operations and
  // an argument of 1 adds none. The time offset is the current size, which puts each operation one
  // second after the one before it.
  while (org_ops.size() < operation_count) {
    added_keys.push_back(Pair::generate());
    org_ops.push_back(hgt::next_operation(org_document, kSigned - 100000 + static_cast<std::int64_t>(org_ops.size()),
                                          {hgt::grant_embedded(added_keys.back().public_key, hg::kRoleAssertion)},
                                          {&org_root, &added_keys.back(), &controlled}));
    // The next operation is built from the document's current state, so each one has to be
    // executed before the loop continues. A refused operation ends the benchmark with an error.
    if (!org_document.execute(org_ops.back(), true)) {
      state.SkipWithError("operation refused");
      return;
    }
  }

  // The hash covers the inner operation bytes, not the signed envelope around them, so the
  // signatures do not affect it. GetRoot only points into the buffer, which org_ops keeps alive.
  JsonValue::Array hashes;
  for (const auto& bytes : org_ops) {
    const auto* signed_op = flatbuffers::GetRoot<hg::wire::SignedOperation>(bytes.data());
    hashes.emplace_back(
        encoding::hex_encode(crypto::sha3_256({signed_op->operation()->data(), signed_op->operation()->size()})));
  }
  const Address issuer = Address::ixom(issuer_root.public_key);
  const Address person = Address::ixom(person_root.public_key);
  const Address organisation = Address::ixom(org_root.public_key);
  auto liveness = make_credential(issuer, person, "LivenessCredential");
  liveness.credential_subject["computedHashes"] = JsonValue(std::move(hashes));
  // Wraps one credential in a presentation signed by the holder's key. Callers pass the
  // authentication key here, while the credentials inside are signed with the issuer's assertion
  // key.
  const auto present = [&](const Address& holder, const Pair& key, VerifiableCredential credential) {
    Presentation p;
    p.context = {std::string(CREDENTIALS_CONTEXT_V2)};
    p.type = {"VerifiablePresentation"};
    p.holder = did_address_text(holder);
    p.verifiable_credential = {std::move(credential)};
    return *p.sign({{holder, key}}, kSigned);
  };
  const std::vector<VerifiablePresentation> presentations = {
      present(organisation, org_authentication,
              issue(make_credential(issuer, organisation, "OrganisationCredential"), issuer_assertion, kSigned)),
      present(person, person_authentication, issue(liveness, issuer_assertion, kSigned))};

  TrustedIssuerRegistry registry;
  registry.issuer_add(issuer);
  // The grant results are discarded; the trial validation below shows whether the registry is
  // usable for these credentials.
  for (const auto& type : registry::default_credential_types())
    (void)registry.authority_grant(issuer, type, 0, std::nullopt);
  GraphDocuments documents;
  documents.emplace(issuer, *hg::Hashgraph::from_operations(issuer_ops));
  documents.emplace(person, *hg::Hashgraph::from_operations(person_ops));
  // The document is moved, so org_document must not be used after this line. The counter at the
  // end reads org_ops instead.
  documents.emplace(organisation, std::move(org_document));
  const RevokedCredentials revoked;

  // Exactly one result is expected for the organisation. Anything else means the fixture is
  // broken, and the benchmark stops before timing.
  auto first = graph::validate(presentations, organisation, registry, documents, revoked, kSigned + 1000);
  if (!first || first->size() != 1) {
    state.SkipWithError("graph validation refused the fixture");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(graph::validate(presentations, organisation, registry, documents, revoked, kSigned + 1000));
  state.counters["operations"] = static_cast<double>(org_ops.size());
}
BENCHMARK(BM_GraphValidate)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
