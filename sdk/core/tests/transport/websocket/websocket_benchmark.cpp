// Relay round trips between two clients over 127.0.0.1 against the devnet relay: a message
// is done when its sender has the relay's acknowledgement and the other client has the
// message. Also the time from a relay-side close to the client being subscribed again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "relay_client_support.hpp"
#include "relay_server.hpp"

namespace vumo::core::transport::websocket {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Tracks every message from its send until both of its answers arrived.
class RoundTrips {
 public:
  void sent(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    open_[sequence] = {Clock::now(), 0};
  }
  void answered(std::uint64_t sequence) {
    {
      std::lock_guard lock(mutex_);
      auto found = open_.find(sequence);
      if (found == open_.end()) return;
      if (++found->second.second < 2) return;
      latencies_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - found->second.first).count());
      open_.erase(found);
    }
    changed_.notify_all();
  }
  void wait_below(std::size_t in_flight) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_.size() < in_flight; });
  }
  std::vector<double> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(latencies_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::pair<Clock::time_point, int>> open_;
  std::vector<double> latencies_;
};

double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

void BM_RelayRoundTrip(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  devnet::RelayServer relay{devnet::RelayOptions{}};
  relay.start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/";
  RoundTrips trips;
  RelayClient alice(url, make_steady_timer()), bob(url, make_steady_timer());
  bob.recorder.on_message = [&](const InboundMessage& message) { trips.answered(message.sequence); };
  alice.recorder.on_receipt = [&](const EventReceipt& receipt) { trips.answered(receipt.sequence); };
  if (!alice.join() || !bob.join()) {
    state.SkipWithError("cannot join the relay");
    return;
  }
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    trips.wait_below(in_flight);
    trips.sent(++sequence);
    if (!alice.send_to(bob, sequence)) state.SkipWithError("send failed");
  }
  trips.wait_below(1);

  auto latencies = trips.take();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_RelayRoundTrip)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReconnectToResubscribed(benchmark::State& state) {
  devnet::RelayServer relay{devnet::RelayOptions{}};
  relay.start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/";
  // Every connection here ends at once on purpose: without the wait that guards against
  // such relays, each iteration measures the reconnect itself.
  RelayClient alice(url, make_steady_timer(), {}, std::chrono::seconds(7),
                    [](WebsocketOptions& options) { options.short_connection = Timer::Duration::zero(); });
  if (!alice.join()) {
    state.SkipWithError("cannot join the relay");
    return;
  }
  std::uint64_t probe = 1000;
  int connects = 1;
  for (auto _ : state) {
    ++probe;
    // A close with 1008 reconnects without a delay; the subscription is back once a message
    // sent to the client's own inbox after the reconnect reaches it.
    relay.close_connections(1008);
    alice.recorder.wait([&] { return alice.recorder.connects > connects; });
    connects = alice.recorder.read([&] { return alice.recorder.connects; });
    if (!alice.send_to(alice, probe)) state.SkipWithError("probe failed");
    alice.recorder.wait([&] {
      return std::any_of(alice.recorder.messages.begin(), alice.recorder.messages.end(),
                         [&](const InboundMessage& message) { return message.sequence == probe; });
    });
  }
}
BENCHMARK(BM_ReconnectToResubscribed)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vumo::core::transport::websocket
