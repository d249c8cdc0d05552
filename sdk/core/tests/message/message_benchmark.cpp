// Encode and decode throughput per content kind, and the cost of the login QR code: a
// discovery request of typical size turned into an SVG.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "event/anonymous.hpp"
#include "message/codec.hpp"
#include "test_support.hpp"

namespace {

// Counts calls to the replaced operator new, not bytes and not frees. It is never reset, so a
// benchmark loads it before its loop and works with the difference afterwards.
std::atomic<std::size_t> allocations{0};

// Counting wrappers over the C allocator, called through pointers so that the replaced
// global operators below stay a plain pair.
void* (*volatile allocate)(std::size_t) = std::malloc;
void (*volatile release)(void*) = std::free;

}  // namespace

// The count goes up before the allocation is tried, so a failed attempt counts too. Relaxed order
// is enough because the total is all that is read and no other data depends on it.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for size 0, which would look like running out of memory here, so a
  // request for 0 bytes asks for 1.
  if (void* pointer = allocate(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }

namespace {

using namespace vumo::core;
using message::Content;

// Indexed by the same number as sample_contents(), so the order here must follow the order there,
// or results get the wrong label.
const char* const kKindNames[] = {"Chat", "Receipt", "Credential", "Introduction", "DiscoveryRequest",
                                  "DiscoveryResponse", "SigningRequest", "SigningResponse",
                                  "AccountPairingRequest", "AccountPairingResponse",
                                  "CredentialVerificationRequest", "CredentialVerificationResponse",
                                  "CredentialPresentationRequest", "CredentialPresentationResponse"};

// Call this after the timed loop, when the iteration count is final. With 600 allocations since
// `before` and 200 iterations it reports 3 allocs/op.
void report_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_Encode(benchmark::State& state) {
  // sample_contents() returns a temporary vector that dies at the end of this statement, so the
  // element is copied out of it.
  const Content content = message::testing::sample_contents()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(kKindNames[state.range(0)]);
  // Taken after the sample and the label are built, so their allocations stay out of the result.
  const std::size_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(message::proto::Content::encode(content));
  report_allocations(state, before);
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  const Content content = message::testing::sample_contents()[static_cast<std::size_t>(state.range(0))];
  const message::Bytes bytes = message::proto::Content::encode(content);
  // decode_content takes the kind code beside the bytes, so it is worked out once, outside the
  // timed loop.
  const auto code = message::kind_code_of(content.kind());
  state.SetLabel(kKindNames[state.range(0)]);
  const std::size_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(message::decode_content(code, bytes));
  report_allocations(state, before);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// A login discovery request: a 33-byte inbox address, an MLS key package of about 300 bytes
// and a 139-byte send token.
event::AnonymousMessage typical_discovery_request() {
  message::DiscoveryRequestBuilder builder;
  message::Bytes package(300);
  // The cast keeps the low 8 bits: index 0 gives 11, index 7 gives 270 - 256 = 14. As 37 is odd,
  // the first 256 bytes are all different.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>(i * 37 + 11);
  builder.key_package({message::Bytes(33, 0), package, message::Bytes(139, 0x42)});
  builder.expires(1700000300);
  return event::AnonymousMessage(*builder.finish(1700000000));
}

void BM_DiscoveryRequestQr(benchmark::State& state) {
  const auto anonymous = typical_discovery_request();
  const auto encoding = static_cast<event::QrCodeEncoding>(state.range(0));
  // The size in the label is that of the encoded envelope before it becomes a QR code. It is
  // computed here, ahead of the counter and the loop.
  state.SetLabel((encoding == event::QrCodeEncoding::Svg ? "svg, envelope bytes " : "unicode, envelope bytes ") +
                 std::to_string(anonymous.encode().size()));
  const std::size_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(anonymous.encode_as_qr(encoding));
  report_allocations(state, before);
  state.SetItemsProcessed(state.iterations());
}

void BM_DiscoveryRequestText(benchmark::State& state) {
  const auto anonymous = typical_discovery_request();
  for (auto _ : state) benchmark::DoNotOptimize(anonymous.encode_to_string());
  state.SetItemsProcessed(state.iterations());
}

// DenseRange includes both ends, so 0 to 13 covers the 14 samples. A new kind needs a sample, a
// name in kKindNames and a higher end here; raising the end alone would index past both lists.
BENCHMARK(BM_Encode)->DenseRange(0, 13);
BENCHMARK(BM_Decode)->DenseRange(0, 13);
BENCHMARK(BM_DiscoveryRequestQr)->Arg(0)->Arg(1);
BENCHMARK(BM_DiscoveryRequestText);

}  // namespace
