// End-to-end encryption operations on real SQLCipher stores. Each measured call runs inside a
// transaction that is rolled back outside the timing, so every iteration starts from the same
// stored state and the figures hold the operation's statements but no commit's disk sync.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "e2e/e2e.hpp"
#include "e2e/mls_storage_provider.hpp"
#include "storage/transaction.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::crypto::e2e;
using storage::Connection;
using storage::Transaction;
using Bytes = std::vector<std::uint8_t>;

template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error("benchmark set-up failed: " + result.error().name());
  return std::move(*result);
}

void must(Result<void> result) {
  if (!result) throw std::runtime_error("benchmark set-up failed: " + result.error().name());
}

template <class Body>
auto committed(Connection& connection, Body body) {
  return must(Transaction::run(connection, body));
}

class Stores {
 public:
  Stores() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vumo-e2e-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const Bytes key(32, 0x5C);
    alice.emplace(must(Connection::open((dir_ / "alice.db").string(), key)));
    bob.emplace(must(Connection::open((dir_ / "bob.db").string(), key)));
  }
  ~Stores() {
    alice.reset();
    bob.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Bob's key package, Alice's group with it, Bob's join; all committed.
  Bytes connect() {
    auto key_package = committed(*bob, [&](Connection& c) { return mls_key_package_create(c, bob_key); });
    Bytes group = keypair::SigningKeyPair::generate().public_key;
    auto created = committed(*alice, [&](Connection& c) {
      return mls_group_create_with_members(c, group, alice_key, key_package.key_package);
    });
    committed(*bob, [&](Connection& c) { return mls_group_create_from_welcome(c, created.welcome); });
    return group;
  }

  // Moves Alice's sending ratchet on by `generations` without sending.
  void skip_sending(const Bytes& group, std::uint32_t generations) {
    committed(*alice, [&](Connection& c) -> Result<void> {
      storage::transaction::MlsStorageProvider store(c);
      auto secrets = store.read_message_secrets(group);
      if (!secrets || !*secrets) return fail(SdkErrorKind::StorageUnknown);
      for (std::uint32_t i = 0; i < generations; ++i) (*secrets)->ratchet(0, mls::RatchetType::application).next();
      return store.write_message_secrets(group, **secrets);
    });
  }

  std::optional<Connection> alice;
  std::optional<Connection> bob;
  keypair::SigningKeyPair alice_key = keypair::SigningKeyPair::generate();
  keypair::SigningKeyPair bob_key = keypair::SigningKeyPair::generate();

 private:
  std::filesystem::path dir_;
};

// Times `body` inside a transaction on `connection` that is rolled back untimed.
template <class Body>
void measure_rolled_back(benchmark::State& state, Connection& connection, Body body) {
  for (auto _ : state) {
    state.PauseTiming();
    auto transaction = must(Transaction::begin(connection));
    state.ResumeTiming();
    auto outcome = body(connection);
    state.PauseTiming();
    if (!outcome) {
      state.SkipWithError(outcome.error().name().c_str());
      (void)std::move(transaction).rollback(outcome.error());
      state.ResumeTiming();
      break;
    }
    benchmark::DoNotOptimize(outcome);
    (void)std::move(transaction).rollback(SdkErrorKind::StorageUnknown);
    state.ResumeTiming();
  }
}

void BM_KeyPackageCreate(benchmark::State& state) {
  Stores stores;
  measure_rolled_back(state, *stores.bob, [&](Connection& c) { return mls_key_package_create(c, stores.bob_key); });
}
BENCHMARK(BM_KeyPackageCreate)->Unit(benchmark::kMicrosecond);

void BM_GroupCreateWithOneMember(benchmark::State& state) {
  Stores stores;
  auto key_package = committed(*stores.bob, [&](Connection& c) { return mls_key_package_create(c, stores.bob_key); });
  const Bytes group = keypair::SigningKeyPair::generate().public_key;
  measure_rolled_back(state, *stores.alice, [&](Connection& c) {
    return mls_group_create_with_members(c, group, stores.alice_key, key_package.key_package);
  });
}
BENCHMARK(BM_GroupCreateWithOneMember)->Unit(benchmark::kMicrosecond);

void BM_JoinFromWelcome(benchmark::State& state) {
  Stores stores;
  auto key_package = committed(*stores.bob, [&](Connection& c) { return mls_key_package_create(c, stores.bob_key); });
  const Bytes group = keypair::SigningKeyPair::generate().public_key;
  auto created = committed(*stores.alice, [&](Connection& c) {
    return mls_group_create_with_members(c, group, stores.alice_key, key_package.key_package);
  });
  measure_rolled_back(state, *stores.bob, [&](Connection& c) { return mls_group_create_from_welcome(c, created.welcome); });
}
BENCHMARK(BM_JoinFromWelcome)->Unit(benchmark::kMicrosecond);

// A 1 KiB message sent at the given generation of the sender's ratchet.
void BM_Encrypt1KiB(benchmark::State& state) {
  Stores stores;
  const Bytes group = stores.connect();
  stores.skip_sending(group, static_cast<std::uint32_t>(state.range(0)));
  const Bytes plaintext(1024, 0x61);
  measure_rolled_back(state, *stores.alice,
                      [&](Connection& c) { return mls_group_encrypt(c, group, stores.alice_key, plaintext); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Encrypt1KiB)->Arg(0)->Arg(100)->Arg(999)->Unit(benchmark::kMicrosecond);

// A 1 KiB message of the given generation, read in order: the receiver has read the one
// before it, so its ratchet stands at that generation.
void BM_Decrypt1KiBInOrder(benchmark::State& state) {
  Stores stores;
  const Bytes group = stores.connect();
  const auto generation = static_cast<std::uint32_t>(state.range(0));
  const Bytes plaintext(1024, 0x61);
  if (generation > 0) {
    stores.skip_sending(group, generation - 1);
    auto previous = committed(*stores.alice,
                              [&](Connection& c) { return mls_group_encrypt(c, group, stores.alice_key, plaintext); });
    committed(*stores.bob, [&](Connection& c) { return mls_group_decrypt(c, group, previous); });
  }
  auto message =
      committed(*stores.alice, [&](Connection& c) { return mls_group_encrypt(c, group, stores.alice_key, plaintext); });
  measure_rolled_back(state, *stores.bob, [&](Connection& c) { return mls_group_decrypt(c, group, message); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Decrypt1KiBInOrder)->Arg(0)->Arg(100)->Arg(999)->Unit(benchmark::kMicrosecond);

// The same message read by a receiver that has read nothing before it: it must ratchet over
// every skipped generation first, the worst case within the forward distance.
void BM_Decrypt1KiBAfterGap(benchmark::State& state) {
  Stores stores;
  const Bytes group = stores.connect();
  stores.skip_sending(group, static_cast<std::uint32_t>(state.range(0)));
  const Bytes plaintext(1024, 0x61);
  auto message =
      committed(*stores.alice, [&](Connection& c) { return mls_group_encrypt(c, group, stores.alice_key, plaintext); });
  measure_rolled_back(state, *stores.bob, [&](Connection& c) { return mls_group_decrypt(c, group, message); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Decrypt1KiBAfterGap)->Arg(0)->Arg(100)->Arg(999)->Unit(benchmark::kMicrosecond);

}  // namespace
