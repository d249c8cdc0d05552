#include <benchmark/benchmark.h>

#include "credential/presentation.hpp"
#include "test_support.hpp"

using namespace vumo::core;
using namespace vumo::core::credential;
using namespace vumo::core::credential::testing;

namespace {

const keypair::SigningKeyPair& issuer_key() {
  static const auto pair = keypair::SigningKeyPair::generate();
  return pair;
}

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

}  // namespace
