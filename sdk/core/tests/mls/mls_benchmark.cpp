#include <benchmark/benchmark.h>

#include <ctime>

#include "mls/group.hpp"

namespace vumo::core::mls {
namespace {

std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

struct Party {
  SignatureKeyPair signer = suite::generate_signature_key_pair();
  Credential credential;
  explicit Party(const char* name) { credential.identity = to_bytes(name); }
  Lifetime lifetime() const { return {now() - 3600, now() + 7257600}; }
  KeyPackageBundle key_package() const {
    return *create_key_package(credential, signer, default_capabilities(), lifetime());
  }
  Group group() const {
    return *Group::create(Bytes(33, 7), credential, signer, default_capabilities(), lifetime(), GroupConfig{});
  }
};

void BM_KeyPackageCreate(benchmark::State& state) {
  Party bob("bob");
  for (auto _ : state) benchmark::DoNotOptimize(bob.key_package());
}
BENCHMARK(BM_KeyPackageCreate);

// Create, Add + commit with path + welcome, as one step.
void BM_GroupCreateWithOneMember(benchmark::State& state) {
  Party alice("alice");
  Party bob("bob");
  auto kp = encode(bob.key_package().key_package);
  for (auto _ : state) {
    auto group = alice.group();
    benchmark::DoNotOptimize(group.add_member(kp, alice.signer, now()));
  }
}
BENCHMARK(BM_GroupCreateWithOneMember);

void BM_JoinFromWelcome(benchmark::State& state) {
  Party alice("alice");
  Party bob("bob");
  auto bundle = bob.key_package();
  auto group = alice.group();
  auto added = *group.add_member(encode(bundle.key_package), alice.signer, now());
  for (auto _ : state) benchmark::DoNotOptimize(Group::join(added.welcome, bundle, GroupConfig{}));
}
BENCHMARK(BM_JoinFromWelcome);

// Encrypts and decrypts one 1 KiB message with both ratchets standing at the given generation.
void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  Party alice("alice");
  Party bob("bob");
  auto bundle = bob.key_package();
  auto a = alice.group();
  auto added = *a.add_member(encode(bundle.key_package), alice.signer, now());
  auto b = *Group::join(added.welcome, bundle, GroupConfig{});
  for (std::int64_t i = 0; i < state.range(0); ++i) (void)b.decrypt(*a.encrypt(to_bytes("warm"), alice.signer));
  auto a_saved = a.serialize();
  auto b_saved = b.serialize();
  Bytes plaintext(1024, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    auto sender = *Group::deserialize(a_saved);
    auto receiver = *Group::deserialize(b_saved);
    state.ResumeTiming();
    auto message = sender.encrypt(plaintext, alice.signer);
    auto received = receiver.decrypt(*message);
    if (!received) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_EncryptDecrypt1KiB)->Arg(0)->Arg(100)->Arg(999);

}  // namespace
}  // namespace vumo::core::mls
