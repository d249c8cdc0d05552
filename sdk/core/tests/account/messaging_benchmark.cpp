// Messaging between two real accounts over the loopback devnet, each on its own SQLCipher
// store: sustained messages per second and the latency from the send call to the receiver's
// on_message, next to the fsync rate of the disk the stores live on, measured in the same run
// and the same directory. Every message costs the receiver durable store transactions, so
// the fsync rate bounds what the conversation can reach.
//
// The benchmark counts the fsync and fdatasync calls of the whole process itself (this file
// defines both, ahead of the C library, for the store engine linked into the program), so
// that the cost of a message in durable writes is measured, not assumed.
//
// Run: build/sdk/core/tests/account/messaging_benchmark

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "e2e_devnet.hpp"

namespace {
std::atomic<std::uint64_t> durable_syncs{0};
}  // namespace

extern "C" int fsync(int descriptor) {
  durable_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, descriptor));
}

extern "C" int fdatasync(int descriptor) {
  durable_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, descriptor));
}

namespace {

using namespace e2e_devnet;
using Clock = std::chrono::steady_clock;

// Small writes each followed by fsync, in `directory`: what one durable commit costs at least.
double fsyncs_per_second(const std::filesystem::path& directory, int rounds) {
  const auto path = (directory / "fsync_probe").string();
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) throw std::runtime_error("cannot create the fsync probe");
  const std::vector<char> block(4096, 'x');
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (::pwrite(file, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) || ::fsync(file) != 0) {
      ::close(file);
      throw std::runtime_error("fsync probe failed");
    }
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  ::close(file);
  std::filesystem::remove(path);
  return rounds / took.count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Two accounts with a conversation; the receiver notes when each numbered message arrived.
struct Pair {
  Pair(const std::string& name, std::size_t messages) : devnet(name), sent(messages), arrived(messages) {
    seen_b.on_message = [this](const account::ReceivedMessage& received) {
      const auto text = chat_text(received.content);
      const auto now = Clock::now();
      const std::size_t index = std::stoul(text.substr(1));
      std::lock_guard lock(times);
      if (index < arrived.size()) arrived[index] = now;
    };
    devnet.configure(a, "a.db", seen_a, vumo::core::log::Level::Warn);
    devnet.configure(b, "b.db", seen_b, vumo::core::log::Level::Warn);
    conversation = connect_accounts(a, seen_a, b, seen_b);
  }

  void send(std::size_t index) {
    {
      std::lock_guard lock(times);
      sent[index] = Clock::now();
    }
    send_chat(a, conversation.group, "m" + std::to_string(index));
  }

  std::vector<double> latencies_ms() {
    std::lock_guard lock(times);
    std::vector<double> result;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      result.push_back(std::chrono::duration<double, std::milli>(arrived[i] - sent[i]).count());
    }
    return result;
  }

  // Declared before the accounts, whose callbacks use them until the accounts are gone.
  Devnet devnet;
  std::mutex times;  // guards sent and arrived
  std::vector<Clock::time_point> sent, arrived;
  Observed seen_a, seen_b;
  account::Account a, b;
  e2e_devnet::Conversation conversation;
};

// `syncs`: the fsync and fdatasync calls of both accounts while the messages went through.
void report(benchmark::State& state, Pair& pair, std::size_t messages, double seconds, std::uint64_t syncs) {
  const auto latencies = pair.latencies_ms();
  const double fsync_rate = fsyncs_per_second(pair.devnet.directory(), 200);
  const double message_rate = static_cast<double>(messages) / seconds;
  const double syncs_per_message = static_cast<double>(syncs) / static_cast<double>(messages);
  state.counters["msgs_per_s"] = message_rate;
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["fsyncs_per_s"] = fsync_rate;
  state.counters["msg_cost_in_fsyncs"] = fsync_rate / message_rate;
  state.counters["fsyncs_per_msg"] = syncs_per_message;
  // What the disk would allow if the measured syncs were a message's only cost.
  state.counters["sync_bound_msgs_per_s"] = syncs == 0 ? 0 : fsync_rate / syncs_per_message;
}

// Sends back to back and waits for the last arrival: the rate the receiver keeps up, and
// the latency under that load.
void BM_SustainedStream(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  Pair pair("stream", messages);
  double seconds = 0;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    const std::uint64_t syncs_before = durable_syncs.load();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < messages; ++i) pair.send(i);
    pair.seen_b.wait("every message", [&] { return pair.seen_b.messages.size() >= messages; });
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    syncs = durable_syncs.load() - syncs_before;
    state.SetIterationTime(seconds);
  }
  report(state, pair, messages, seconds, syncs);
}
BENCHMARK(BM_SustainedStream)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One message at a time, the next sent once the last arrived: the latency of a quiet line.
void BM_OneAtATime(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  Pair pair("one_at_a_time", messages);
  double seconds = 0;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    const std::uint64_t syncs_before = durable_syncs.load();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < messages; ++i) {
      pair.send(i);
      pair.seen_b.wait("the message", [&] { return pair.seen_b.messages.size() > i; });
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    syncs = durable_syncs.load() - syncs_before;
    state.SetIterationTime(seconds);
  }
  report(state, pair, messages, seconds, syncs);
}
BENCHMARK(BM_OneAtATime)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
