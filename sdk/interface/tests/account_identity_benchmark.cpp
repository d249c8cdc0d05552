// What the flat interface adds to a local-store call: a value store and lookup round trip
// through the exports, against the same two core transactions run directly.

#include <benchmark/benchmark.h>

#include "account_identity_store.hpp"
#include "account/operation.hpp"
#include "records/values.hpp"
#include "storage/value_queries.hpp"

namespace {

using namespace vumo;
using interface::testing::StoredAccount;

// Both benchmarks write these same 64 bytes, so payload size cannot account for a difference
// between them.
const std::vector<std::uint8_t> value(64, 0x42);

// The baseline: one transaction stores the value and a second reads it back, on the store held by
// StoredAccount, without passing through the exports. The time is read inside the loop, so its
// cost is part of the measurement.
void BM_ValueRoundTripCore(benchmark::State& state) {
  StoredAccount stored("benchmark_core");
  for (auto _ : state) {
    const std::int64_t now = core::account::operation::network_now_seconds();
    auto written = core::storage::Transaction::run(stored.store(), [&](core::storage::Connection& held) {
      return core::storage::query::user_value_store(held, "session", std::span<const std::uint8_t>(value), now);
    });
    auto read = core::storage::Transaction::run(stored.store(), [](core::storage::Connection& held) {
      return core::storage::query::user_value_lookup(held, "session");
    });
    // Three outcomes count as failure: the write failed, the read failed, or the read worked but
    // found no value. The order matters, because *read may be evaluated only once read is known to
    // hold a result.
    if (!written || !read || !*read) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ValueRoundTripCore);

void BM_ValueRoundTripInterface(benchmark::State& state) {
  StoredAccount stored("benchmark_interface");
  for (auto _ : state) {
    vumo_bytes_buffer* buffer = nullptr;
    // If the store fails, the lookup is skipped and buffer stays null, which the delete below
    // accepts.
    if (vumo_account_value_store(stored.account(), "session", value.data(), value.size()) != STATUS_OK ||
        vumo_account_value_lookup(stored.account(), "session", &buffer) != STATUS_OK) {
      state.SkipWithError("round trip failed");
    }
    benchmark::DoNotOptimize(buffer);
    delete buffer;
  }
}
BENCHMARK(BM_ValueRoundTripInterface);

}  // namespace
