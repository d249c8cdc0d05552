/*
 * Measures loading a document from its operations, executing them with validation, looking up a
 * role below a deep tree of grants, verifying one signature and decoding one operation. The load,
 * execute and decode cases draw on signed chains that are built once per length and then shared,
 * so making keys and signing stay out of the measured loops. The two main signing keys are
 * likewise made once and reused.
 */
#include <benchmark/benchmark.h>

#include <map>

#include "operation_builder.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::hashgraph;
using namespace vumo::core::hashgraph::testing;
using keypair::SigningKeyPair;

constexpr std::uint64_t kInvoke = kRoleVerification | kRoleInvocation;

const SigningKeyPair& key_a() {
  static const auto k = SigningKeyPair::generate();
  return k;
}
const SigningKeyPair& key_b() {
  static const auto k = SigningKeyPair::generate();
  return k;
}

// A chain of `count` operations: the genesis, then grants of fresh exchange keys.
const std::vector<Bytes>& chain(std::size_t count) {
  // Kept by length for the whole run. A returned reference stays valid when other lengths are
  // added, since a std::map does not move its elements.
  static std::map<std::size_t, std::vector<Bytes>> cache;
  auto& ops = cache[count];
  if (!ops.empty()) return ops;
  Hashgraph g;
  const auto& a = key_a();
  const auto& b = key_b();
  ops.push_back(next_operation(g, 100, {grant_embedded(a.public_key, kInvoke), grant_embedded(b.public_key, kInvoke)}, {&a, &b}));
  (void)g.execute(ops.back(), true);
  // Times run from 101 upwards, because an operation with the same time as the one before it is
  // refused.
  for (std::size_t i = 1; i < count; ++i) {
    ops.push_back(next_operation(g, static_cast<std::int64_t>(100 + i),
                                 {grant_embedded(keypair::ExchangeKeyPair::generate().public_key, kRoleMessaging)}, {&a}));
    (void)g.execute(ops.back(), true);
  }
  return ops;
}

void BM_FromOperations(benchmark::State& state) {
  const auto& ops = chain(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Hashgraph::from_operations(ops));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FromOperations)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ExecuteValidated(benchmark::State& state) {
  const auto& ops = chain(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Each pass needs an empty document, as a genesis is refused on one that already holds
    // operations. Building and freeing the document is part of the measured time.
    Hashgraph g;
    for (const auto& op : ops) benchmark::DoNotOptimize(g.execute(op, true));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExecuteValidated)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A key at the bottom of a 200-deep chain of grants, each key authorised by the one above.
void BM_HasRolesAtDeepTree(benchmark::State& state) {
  Hashgraph g;
  const auto& a = key_a();
  const auto& b = key_b();
  (void)g.execute(next_operation(g, 100, {grant_embedded(a.public_key, kInvoke), grant_embedded(b.public_key, kInvoke)}, {&a, &b}), true);
  SigningKeyPair parent = b;
  // Each child signs its own grant beside its parent and then signs for the next child. The grants
  // take the times 101 to 300, so the lookup at 500 comes after the last of them.
  for (int i = 0; i < 200; ++i) {
    auto child = SigningKeyPair::generate();
    (void)g.execute(next_operation(g, 101 + i, {grant_embedded(child.public_key, kInvoke)}, {&parent, &child}), true);
    parent = child;
  }
  for (auto _ : state) benchmark::DoNotOptimize(g.has_roles_at(parent.public_key, kRoleInvocation, 500));
}
BENCHMARK(BM_HasRolesAtDeepTree);

void BM_VerifyOperationSignature(benchmark::State& state) {
  const auto& a = key_a();
  SigningBuffer buffer{};
  const auto signature = *a.sign(buffer);
  for (auto _ : state) benchmark::DoNotOptimize(keypair::verify_signature(a.public_key, buffer, signature));
}
BENCHMARK(BM_VerifyOperationSignature);

void BM_DecodeOperation(benchmark::State& state) {
  const auto& ops = chain(2);
  for (auto _ : state) benchmark::DoNotOptimize(Operation::decode(key_a().public_key, ops[1]));
}
BENCHMARK(BM_DecodeOperation);

}  // namespace
