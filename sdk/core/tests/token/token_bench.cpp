#include <benchmark/benchmark.h>

#include "token/token.hpp"

namespace {

using namespace vumo::core;

void BM_IssueAuthenticationToken(benchmark::State& state) {
  token::Authenticator authenticator;
  authenticator.set_keypair(keypair::SigningKeyPair::generate());
  const token::Bytes payload(256, 7);
  for (auto _ : state) benchmark::DoNotOptimize(token::issue_authentication_token(authenticator, payload));
}
BENCHMARK(BM_IssueAuthenticationToken);

void BM_IssueBearerToken(benchmark::State& state) {
  const auto issuer = keypair::SigningKeyPair::generate();
  const auto bearer = keypair::SigningKeyPair::generate().public_key;
  for (auto _ : state) {
    benchmark::DoNotOptimize(token::issue_bearer_token(issuer, token::ByteView(bearer), 1, 2));
  }
}
BENCHMARK(BM_IssueBearerToken);

void BM_DecodeToken(benchmark::State& state) {
  const auto issuer = keypair::SigningKeyPair::generate();
  const auto bytes = *token::issue_bearer_token(issuer, std::nullopt, 1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(token::Token::decode(bytes));
}
BENCHMARK(BM_DecodeToken);

}  // namespace
