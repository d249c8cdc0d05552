// Identity resolve (cache hit and refresh) and execute against the devnet on 127.0.0.1, and
// credential graph validity of an organisation whose document holds 100 operations.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "../credential/test_support.hpp"
#include "identity_support.hpp"
#include "devnet_services.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::account;
using namespace vumo::core::account::testing;
using namespace std::chrono_literals;

// Used for setup steps, where a failure leaves nothing worth measuring. Failures of the measured
// calls are reported through SkipWithError instead.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Sorts the caller's vector in place and picks one element without interpolating. With 10 values,
// 0.50 gives index 5, the sixth smallest, and 0.99 gives 9.9, cut to index 9, the largest. The min
// keeps a fraction of 1 inside the vector.
double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// Devnet services and accounts shared by every benchmark of the run.
struct Devnet : DevnetServices {
  Devnet() : DevnetServices("vumo_identity_bench") {}

  // The account gets empty callbacks and a log sink that discards its lines, so no log output is
  // written during the timings.
  std::unique_ptr<Account> account(const std::string& name) {
    auto made = std::make_unique<Account>();
    auto configured = configure(*made, name, std::make_shared<const AccountCallbacks>(),
                                [](log::Level, std::string_view) {}, log::Level::Warn);
    require(configured.has_value(), "configure");
    return made;
  }
};

Devnet& devnet() {
  // Built on first use. The static Published objects call this from their constructors, so the
  // devnet is complete before they are and, as statics are destroyed in reverse order, outlives
  // their accounts.
  static Devnet shared;
  return shared;
}

// An identity published by `owner`, whose clock for new operations starts well in the past.
struct Published {
  std::unique_ptr<Account> owner;
  NetIdentity identity;
  // Each operation takes the next second, so timestamps strictly increase along the chain. Even
  // 100 operations cover only 100 seconds and stay far in the past.
  std::int64_t next_timestamp = operation::network_now_seconds() - 1'000'000;

  // Publishes the identity as part of construction. Keys are stored before the genesis operation
  // is executed because execute signs with the keys the account holds.
  explicit Published(const std::string& name, std::optional<Bytes> controller = std::nullopt) {
    owner = devnet().account(name);
    // The controller and controlled key are set before keys() and genesis() are called, so both
    // calls work on the completed identity.
    if (controller) {
      identity.controlled = SigningKeyPair::generate();
      identity.controller = *controller;
    }
    require(store_keys(*owner, identity.keys()).has_value(), "store keys");
    auto genesis = identity.genesis(next_timestamp++);
    require(genesis && execute(*owner, *genesis), "genesis");
  }

  // Grants one new assertion key.
  Result<void> grant() {
    const auto key = SigningKeyPair::generate();
    // The new key signs its own grant, so it must be in the store before execute looks for it.
    if (auto stored = store_keys(*owner, {&key}); !stored) return stored;
    // The next operation is built on the operations already published, so the current list is read
    // again for each grant.
    auto operations = resolve(*owner, identity.address());
    if (!operations) return fail(operations.error());
    auto next = identity.next(*operations, next_timestamp++, [&](hashgraph::OperationBuilder& b) {
      b.embedded_grants.push_back({hashgraph::kRoleAssertion, key.public_key});
      b.signers.push_back(key.public_key);
    });
    if (!next) return fail(next.error());
    return execute(*owner, *next);
  }
};

// Times each call twice over: the library measures the whole iteration, while the vector keeps
// single latencies for the percentiles, which an average would hide. The call must return a result
// that tests false on failure and then carries an error.
template <class Call>
void measure(benchmark::State& state, Call call) {
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    // The clock is read before push_back runs, so growth of the vector is not part of the recorded
    // latency.
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!result) {
      // A failed call ends the benchmark with the error's name, and the percentile counters are
      // not set.
      state.SkipWithError(result.error().name().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}

// The owner synced its own identity when it executed it: answered from the store.
void BM_IdentityResolveCacheHit(benchmark::State& state) {
  // The library may enter a benchmark function several times while it settles on an iteration
  // count. The static publishes the identity once and reuses it on later entries.
  static Published published("hit.db");
  measure(state, [&] { return resolve(*published.owner, published.identity.address()); });
}
BENCHMARK(BM_IdentityResolveCacheHit)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A reader without a row for the identity refreshes on every resolve: one rpc round trip
// that brings nothing new.
void BM_IdentityResolveCacheMiss(benchmark::State& state) {
  static Published published("miss_owner.db");
  // The reader is a separate account that never executes an operation of this identity, so it does
  // not get the fresh row that the owner has.
  static auto reader = devnet().account("miss_reader.db");
  measure(state, [&] { return resolve(*reader, published.identity.address()); });
}
// Real time is used because the thread can sit waiting for the rpc answer, and CPU time would
// leave that wait out.
BENCHMARK(BM_IdentityResolveCacheMiss)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One grant per iteration: sign with stored keys, validate, submit and store.
void BM_IdentityExecute(benchmark::State& state) {
  // The identity persists across entries, so its document grows by one operation per iteration and
  // later iterations work on a longer chain than early ones.
  static Published published("execute.db");
  std::vector<double> latencies;
  for (auto _ : state) {
    // Key generation, storing, resolving and building are kept out of the timing. This
    // per-iteration preparation is why the loop is written out here instead of going through
    // measure.
    state.PauseTiming();
    const auto key = SigningKeyPair::generate();
    require(store_keys(*published.owner, {&key}).has_value(), "store key");
    auto operations = resolve(*published.owner, published.identity.address());
    require(operations.has_value(), "resolve");
    auto next = published.identity.next(*operations, published.next_timestamp++, [&](hashgraph::OperationBuilder& b) {
      b.embedded_grants.push_back({hashgraph::kRoleAssertion, key.public_key});
      b.signers.push_back(key.public_key);
    });
    require(next.has_value(), "build");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto executed = execute(*published.owner, *next);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!executed) {
      state.SkipWithError(executed.error().name().c_str());
      return;
    }
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_IdentityExecute)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An organisation of 100 operations, each co-signed by the key a person controls, whose
// liveness credential lists all of them; the verifier's account holds every document fresh.
void BM_CredentialGraphValidity100Operations(benchmark::State& state) {
  using credential::Address;
  using credential::JsonValue;
  static Published issuer("graph_issuer.db");
  static Published person("graph_person.db");
  // The person must exist first, because its address is passed as the organisation's controller.
  static Published organisation("graph_organisation.db", person.identity.address());
  static bool built = false;
  if (!built) {
    // The genesis operation is the first, so 99 grants bring the total to 100. The flag stops a
    // later entry from adding another 99.
    for (int i = 1; i < 100; ++i) require(organisation.grant().has_value(), "grant");
    built = true;
  }
  // The organisation's publisher verifies: its row for the organisation is fresh, the other
  // two it fetches once and then refreshes (it has no rows for them).
  const std::int64_t signed_at = operation::network_now_seconds() - 500;
  auto issuer_address = Address::ixom(issuer.identity.address());
  auto organisation_address = Address::ixom(organisation.identity.address());
  auto person_address = Address::ixom(person.identity.address());
  auto operations = resolve(*organisation.owner, organisation.identity.address());
  // The hashes below must cover the whole document, so a shorter or longer list stops the
  // benchmark here.
  require(operations && operations->size() == 100, "100 operations");
  JsonValue::Array hashes;
  for (const auto& op : *operations) hashes.emplace_back(operation_hash(organisation.identity.address(), op));

  auto org_c = credential::testing::make_credential(issuer_address, organisation_address, "OrganisationCredential",
                                                    signed_at);
  auto live_c = credential::testing::make_credential(issuer_address, person_address, "LivenessCredential", signed_at);
  live_c.credential_subject["computedHashes"] = JsonValue(std::move(hashes));
  auto present = [&](const NetIdentity& holder, const credential::VerifiableCredential& vc) {
    credential::Presentation p;
    p.context = {std::string(credential::CREDENTIALS_CONTEXT_V2)};
    p.type = {"VerifiablePresentation"};
    p.holder = credential::did_address_text(Address::ixom(holder.address()));
    p.verifiable_credential = {vc};
    // The holder signs with its own authentication key, whereas the credentials inside are signed
    // with the issuer's assertion key.
    return *p.sign({{Address::ixom(holder.address()), holder.authentication}}, signed_at);
  };
  const std::vector<credential::VerifiablePresentation> presentations = {
      present(organisation.identity, credential::testing::issue(org_c, issuer.identity.assertion, signed_at)),
      present(person.identity, credential::testing::issue(live_c, issuer.identity.assertion, signed_at))};
  credential::TrustedIssuerRegistry registry;
  registry.issuer_add(issuer_address);
  // The issuer is given authority for each default credential type, which covers both credentials
  // issued above.
  for (const auto& type : credential::registry::default_credential_types()) {
    require(registry.authority_grant(issuer_address, type, 0, std::nullopt).has_value(), "authority");
  }
  measure(state, [&] {
    // The validity check reports through a completion. Waiting on the receiver turns it into a
    // blocking call, so measure times the whole check and not just its start.
    auto [completion, receiver] = deliver_result<std::vector<credential::VerifiableCredential>>();
    Account::credential_graph_valid_for(organisation.owner->parts(), presentations, organisation_address, registry, {},
                                        std::move(completion));
    auto valid = receiver.wait();
    // Two credentials are presented and exactly one is expected back. Another count becomes an
    // error, so a run with the wrong outcome is skipped rather than reported as a timing.
    if (valid && valid->size() != 1) return Result<std::vector<credential::VerifiableCredential>>(fail(SdkErrorKind::CredentialLivenessRequirementsNotMet));
    return valid;
  });
}
BENCHMARK(BM_CredentialGraphValidity100Operations)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
