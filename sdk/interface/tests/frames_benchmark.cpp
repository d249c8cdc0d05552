// What the interface's frames add to a core call: the local-store frame against the same
// transaction run directly, and completions per second through the async frame.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "account/frames.hpp"
#include "account/handle.hpp"
#include "account/inbox_operations.hpp"
#include "storage/identity_queries.hpp"

namespace {

using namespace vumo;

// A store with a few inbox key pairs, put into an account's storage slot without the network.
struct StoredAccount {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vumo_frames_benchmark_" + std::to_string(::getpid()));
  vumo_account account;
  std::shared_ptr<core::storage::Connection> connection;

  StoredAccount() {
    std::filesystem::remove(path);
    const std::vector<std::uint8_t> key(32, 0x5a);
    auto opened = core::storage::Connection::open(path.string(), key);
    if (!opened) std::abort();
    connection = std::make_shared<core::storage::Connection>(std::move(*opened));
    for (int i = 0; i < 4; ++i) {
      auto pair = core::keypair::SigningKeyPair::generate();
      auto stored = core::storage::Transaction::run(*connection, [&](core::storage::Connection& held) {
        return core::storage::query::keypair_signing_create(held, pair, core::account::inbox_key_role, 0);
      });
      if (!stored) std::abort();
    }
    account.core->storage()->store(connection);
  }
  ~StoredAccount() {
    account.core->storage()->take();
    core::storage::Connection::close(std::move(*connection));
    std::filesystem::remove(path);
  }
};

auto list_inboxes = [](core::storage::Connection& held) {
  return core::storage::query::keypair_signing_by_roles(held, core::account::inbox_key_role);
};

void BM_InboxListCoreTransaction(benchmark::State& state) {
  StoredAccount stored;
  for (auto _ : state) benchmark::DoNotOptimize(core::storage::Transaction::run(*stored.connection, list_inboxes));
}
BENCHMARK(BM_InboxListCoreTransaction);

void BM_InboxListLocalStoreFrame(benchmark::State& state) {
  StoredAccount stored;
  for (auto _ : state) benchmark::DoNotOptimize(interface::local_store_frame(stored.account, list_inboxes));
}
BENCHMARK(BM_InboxListLocalStoreFrame);

// Each operation completes on a stand-in runtime; the completion then runs on the account's
// callback threads. One iteration: 1000 calls, waited out.
void BM_AsyncCompletionThroughput(benchmark::State& state) {
  vumo_account account;
  boost::asio::thread_pool runtime(2);
  constexpr int calls = 1000;
  for (auto _ : state) {
    std::atomic<int> completed{0};
    for (int i = 0; i < calls; ++i) {
      interface::async_frame<int>(
          account,
          [&](core::account::Completion<int> done) {
            boost::asio::post(runtime, [done = std::move(done)] { done(1); });
          },
          [&](core::Result<int> result) { completed.fetch_add(result ? 1 : 0, std::memory_order_release); });
    }
    while (completed.load(std::memory_order_acquire) < calls) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * calls);
  runtime.join();
}
BENCHMARK(BM_AsyncCompletionThroughput)->UseRealTime();

}  // namespace
