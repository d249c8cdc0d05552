// Costs of the store's hot paths on a real file: opening (key derivation dominates), the
// account's hold on the store (taken once, at configure), one exclusive transaction with an insert, address interning, and an inbox step; and reads and
// inserts on a table larger than the engine's default page cache, each on the encrypted store
// beside the same engine build without a key.

#include <benchmark/benchmark.h>
#include <sqlcipher4/sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"
#include "storage/messaging_queries.hpp"
#include "storage/statement.hpp"
#include "storage/store_lock.hpp"
#include "storage/task.hpp"
#include "storage/transaction.hpp"

namespace vumo::core::storage {

// Wraps a handle the benchmark opened itself: the unencrypted comparison store.
struct ConnectionTestAccess {
  static Connection adopt(sqlite3* handle) { return Connection(handle); }
};

}  // namespace vumo::core::storage

namespace {

using namespace vumo::core;
using namespace vumo::core::storage;
using Bytes = std::vector<std::uint8_t>;

const Bytes key(32, 0x5a);

// How the comparison store is opened.
enum class StoreKind {
  // The same engine build with an empty key (never keyed, as the engine refuses a zero-length
  // key), which leaves the file unencrypted, with the store's pragmas and schema: the
  // baseline, and never how the library opens a store.
  Unencrypted = 0,
  // As the library opens it.
  Encrypted = 1,
  // As the library opens it, then the engine's default page cache (2000 KiB) put back.
  EncryptedDefaultCache = 2,
};

const char* label_of(StoreKind kind) {
  switch (kind) {
    case StoreKind::Unencrypted: return "unencrypted";
    case StoreKind::Encrypted: return "encrypted";
    case StoreKind::EncryptedDefaultCache: return "encrypted, default page cache";
  }
  return "";
}

class BenchmarkStore {
 public:
  explicit BenchmarkStore(StoreKind kind = StoreKind::Encrypted) : kind_(kind) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vumo-store-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = (dir_ / "store.db").string();
    reopen();
  }
  // Closes and opens the file again, as an account does on its next start: the page cache
  // starts empty and fills in the order the reads ask for pages.
  void reopen() {
    connection_.reset();
    if (kind_ == StoreKind::Unencrypted) {
      sqlite3* handle = nullptr;
      const int opened = sqlite3_open_v2(path_.c_str(), &handle,
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
      connection_.emplace(ConnectionTestAccess::adopt(handle));
      if (opened != SQLITE_OK) std::abort();
      if (!connection::apply_pragmas(*connection_) || !Connection::migrate(*connection_)) std::abort();
      // The baseline must really be plain: the engine's own header is readable.
      char header[16] = {};
      std::ifstream(path_, std::ios::binary).read(header, sizeof header);
      if (std::memcmp(header, "SQLite format 3", 16) != 0) std::abort();
    } else {
      auto opened = Connection::open(path_, key);
      if (!opened) std::abort();
      connection_.emplace(std::move(*opened));
      if (kind_ == StoreKind::EncryptedDefaultCache &&
          !statement::execute(*connection_, "PRAGMA cache_size = -2000;")) {
        std::abort();
      }
    }
  }
  ~BenchmarkStore() {
    connection_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Connection& connection() { return *connection_; }
  const std::string& path() const { return path_; }

 private:
  StoreKind kind_;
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

// Taking and releasing the hold on an existing lock file: what configure adds to the open.
void BM_StoreLockTakeAndRelease(benchmark::State& state) {
  BenchmarkStore store;
  for (auto _ : state) {
    auto lock = StoreLock::acquire(store.path());
    if (!lock || !lock->held()) state.SkipWithError("lock refused");
  }
}
BENCHMARK(BM_StoreLockTakeAndRelease)->Unit(benchmark::kMicrosecond);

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

// A store whose user_values table (rows of 1 KiB) fills about 8 MiB: four times the engine's
// default page cache, half of the store's.
constexpr std::int64_t large_table_rows = 8000;

std::string value_key(std::int64_t n) { return "value-" + std::to_string(n); }

void fill_large_table(Connection& connection) {
  auto filled = Transaction::run(connection, [](Connection& inside) -> Result<void> {
    for (std::int64_t n = 0; n < large_table_rows; ++n) {
      if (auto stored = query::user_value_store(inside, value_key(n), Bytes(1024, static_cast<std::uint8_t>(n)), n);
          !stored) {
        return stored;
      }
    }
    return {};
  });
  if (!filled) std::abort();
}

// Pages the connection had to read from the file (and, encrypted, authenticate and decrypt)
// since the last call.
int cache_misses_since_last(Connection& connection) {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
  return current;
}

// Fills the table, opens the store again and reads the table once, so that the timed loop
// sees the steady state of a store that has been in use: every page cached where the cache
// holds the table.
void prepare_large_table(BenchmarkStore& store) {
  fill_large_table(store.connection());
  store.reopen();
  {
    auto scan = statement::prepare(store.connection(), "SELECT sum(length(value)) FROM user_values;");
    if (!scan || !statement::step_row(*scan)) std::abort();
  }
  (void)cache_misses_since_last(store.connection());
}

StoreKind kind_of(const benchmark::State& state) { return static_cast<StoreKind>(state.range(0)); }

void finish(benchmark::State& state, Connection& connection) {
  state.counters["page_reads"] = benchmark::Counter(cache_misses_since_last(connection),
                                                    benchmark::Counter::kAvgIterations);
  state.SetLabel(label_of(kind_of(state)));
}

void BM_LargeTableFullScan(benchmark::State& state) {
  BenchmarkStore store(kind_of(state));
  prepare_large_table(store);
  for (auto _ : state) {
    auto scan = statement::prepare(store.connection(), "SELECT sum(length(value)) FROM user_values;");
    if (!scan) state.SkipWithError("prepare failed");
    auto row = statement::step_row(*scan);
    if (!row || !*row || sqlite3_column_int64(scan->handle(), 0) != large_table_rows * 1024) {
      state.SkipWithError("scan failed");
    }
  }
  finish(state, store.connection());
}
BENCHMARK(BM_LargeTableFullScan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Point reads by row id at spread-out rows, each prepared as the queries do.
void BM_LargeTablePointRead(benchmark::State& state) {
  BenchmarkStore store(kind_of(state));
  prepare_large_table(store);
  std::uint64_t n = 0;
  for (auto _ : state) {
    n = (n * 6364136223846793005ULL + 1442695040888963407ULL);
    auto read = statement::prepare(store.connection(), "SELECT value FROM user_values WHERE id = ?1;");
    if (!read || !statement::bind_integer(*read, 1, 1 + static_cast<std::int64_t>((n >> 33) % large_table_rows))) {
      state.SkipWithError("prepare failed");
    }
    auto row = statement::step_row(*read);
    if (!row || !*row || sqlite3_column_bytes(read->handle(), 0) != 1024) state.SkipWithError("read failed");
  }
  finish(state, store.connection());
}
BENCHMARK(BM_LargeTablePointRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One insert of a 1 KiB row into the large table, in its own exclusive transaction.
void BM_LargeTableInsert(benchmark::State& state) {
  BenchmarkStore store(kind_of(state));
  prepare_large_table(store);
  std::int64_t n = large_table_rows;
  const Bytes value(1024, 0xC3);
  for (auto _ : state) {
    ++n;
    auto done = Transaction::run(store.connection(), [&](Connection& inside) {
      return query::user_value_store(inside, value_key(n), value, n);
    });
    if (!done) state.SkipWithError("insert failed");
  }
  finish(state, store.connection());
}
BENCHMARK(BM_LargeTableInsert)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
