// Costs of the store's hot paths on a real file: opening (key derivation dominates), one
// exclusive transaction with an insert, address interning, and an inbox step.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"
#include "storage/task.hpp"
#include "storage/transaction.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::storage;
using Bytes = std::vector<std::uint8_t>;

const Bytes key(32, 0x5a);

class BenchmarkStore {
 public:
  BenchmarkStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vumo-store-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = (dir_ / "store.db").string();
    auto opened = Connection::open(path_, key);
    if (!opened) std::abort();
    connection_.emplace(std::move(*opened));
  }
  ~BenchmarkStore() {
    connection_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Connection& connection() { return *connection_; }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  std::optional<Connection> connection_;
};

Bytes address(std::uint64_t n) {
  Bytes bytes(33, 0);
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return bytes;
}

void BM_OpenExistingStore(benchmark::State& state) {
  BenchmarkStore store;
  for (auto _ : state) {
    auto opened = Connection::open(store.path(), key);
    if (!opened) state.SkipWithError("open failed");
    Connection::close(std::move(*opened));
  }
}
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ExclusiveTransactionWithOneInsert(benchmark::State& state) {
  BenchmarkStore store;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto done = Transaction::run(store.connection(), [&](Connection& inside) {
      ++n;
      return query::user_value_store(inside, "key-" + std::to_string(n), Bytes(64, 1), n);
    });
    if (!done) state.SkipWithError("transaction failed");
  }
}
BENCHMARK(BM_ExclusiveTransactionWithOneInsert)->Unit(benchmark::kMicrosecond);

// Interning inside one open transaction, so the figure is the statement's cost alone.
void BM_AddressInterning(benchmark::State& state) {
  BenchmarkStore store;
  const bool already_interned = state.range(0) == 1;
  std::uint64_t n = 0;
  if (already_interned) {
    (void)query::address_create(store.connection(), address(0));
  }
  auto transaction = Transaction::begin(store.connection());
  for (auto _ : state) {
    if (!query::address_create(store.connection(), address(already_interned ? 0 : ++n))) {
      state.SkipWithError("interning failed");
    }
  }
  (void)std::move(*transaction).commit();
  state.SetLabel(already_interned ? "address already present" : "new address");
}
BENCHMARK(BM_AddressInterning)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One inbox step as the inbox takes it: its own exclusive transaction that stores a message
// and reads it back.
void BM_InboxInsertAndRead(benchmark::State& state) {
  BenchmarkStore store;
  const Bytes sender = address(1);
  const Bytes inbox = address(2);
  (void)query::address_create(store.connection(), sender);
  (void)query::address_create(store.connection(), inbox);
  const Bytes message(state.range(0), 0xAB);
  std::int64_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    auto done = Transaction::run(store.connection(), [&](Connection& inside) -> Result<std::size_t> {
      if (auto stored = query::inbox_create(inside, InboxEventKind::EncryptedMessage, sender, inbox, message, 1,
                                            sequence);
          !stored) {
        return fail(stored.error());
      }
      auto read = statement::prepare(inside,
                                     "SELECT message FROM inbox WHERE to_address = (SELECT id FROM addresses WHERE "
                                     "address = ?1) AND from_address = (SELECT id FROM addresses WHERE address = ?2) "
                                     "AND sequence = ?3;");
      if (!read) return fail(read.error());
      (void)statement::bind_blob(*read, 1, inbox);
      (void)statement::bind_blob(*read, 2, sender);
      (void)statement::bind_integer(*read, 3, sequence);
      if (auto row = statement::step_row(*read); !row || !*row) return fail(SdkErrorKind::StorageUnknown);
      auto blob = statement::column_blob_optional(*read, 0);
      if (!blob || !*blob) return fail(SdkErrorKind::StorageUnknown);
      return (*blob)->size();
    });
    if (!done) state.SkipWithError("inbox step failed");
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_InboxInsertAndRead)->Arg(256)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
