// Token verification runs twice on every protected request; this keeps its cost visible.
#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/domain/auth/jwt.hpp"

namespace {

// The token is signed once, before the loop, so signing isn't timed. Parsing at the same instant
// it was issued keeps it from expiring however long the run lasts.
void BM_ParseSessionToken(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  const std::string secret(64, 's');
  const std::string token = zub::auth::GenerateSessionToken(std::string(66, 'a'), std::string(66, 'b'), secret, now);
  for (auto _ : state) benchmark::DoNotOptimize(zub::auth::ParseToken(token, secret, now));
}
BENCHMARK(BM_ParseSessionToken);

void BM_GenerateSessionToken(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  const std::string secret(64, 's');
  for (auto _ : state) {
    // Both 66-character arguments are built anew on every iteration, so their construction is part
    // of the measured time.
    benchmark::DoNotOptimize(zub::auth::GenerateSessionToken(std::string(66, 'a'), std::string(66, 'b'), secret, now));
  }
}
BENCHMARK(BM_GenerateSessionToken);

}  // namespace
