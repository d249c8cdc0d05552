// Messaging between two real accounts over the loopback devnet, each on its own SQLCipher
// store: sustained messages per second and the latency from the send call to the receiver's
// on_message, next to the fsync rate of the disk the stores live on, measured in the same run
// and the same directory. Every message costs the receiver durable store transactions, so
// the fsync rate bounds what the conversation can reach.
//
// The benchmark counts the fsync and fdatasync calls of the whole process itself (this file
// defines both, ahead of the C library, for the store engine linked into the program), and
// sorts each by the file it was made on: a store's database file, its rollback journal, or
// the directory (made durable when a journal is created). A store's database file is synced
// once per committed write transaction, so its count is the write transactions that a
// message cost each side, measured, not assumed.
//
// Run: build/sdk/core/tests/account/messaging_benchmark

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_devnet.hpp"

namespace {

// What a synced descriptor was, by the name of the file behind it.
enum SyncTarget : std::size_t { kSenderStore, kSenderJournal, kReceiverStore, kReceiverJournal, kDirectory, kOther, kTargets };

std::array<std::atomic<std::uint64_t>, kTargets> durable_syncs{};

SyncTarget target_of(int descriptor) {
  struct stat status{};
  if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) return kDirectory;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
  if (length <= 0) return kOther;
  const std::string_view name(path, static_cast<std::size_t>(length));
  if (name.ends_with("/a.db")) return kSenderStore;
  if (name.ends_with("/a.db-journal")) return kSenderJournal;
  if (name.ends_with("/b.db")) return kReceiverStore;
  if (name.ends_with("/b.db-journal")) return kReceiverJournal;
  return kOther;
}

void count_sync(int descriptor) { durable_syncs[target_of(descriptor)].fetch_add(1, std::memory_order_relaxed); }

std::array<std::uint64_t, kTargets> syncs_now() {
  std::array<std::uint64_t, kTargets> now{};
  for (std::size_t i = 0; i < kTargets; ++i) now[i] = durable_syncs[i].load();
  return now;
}

}  // namespace

extern "C" int fsync(int descriptor) {
  count_sync(descriptor);
  return static_cast<int>(::syscall(SYS_fsync, descriptor));
}

extern "C" int fdatasync(int descriptor) {
  count_sync(descriptor);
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

  std::size_t acknowledged() {
    std::lock_guard lock(seen_a.mutex);
    return seen_a.acknowledged.size();
  }
  // The sender's outbox rows are deleted as the acknowledgements come, and those deletes are
  // part of what a message costs.
  void wait_acknowledged(std::size_t count) {
    seen_a.wait("the acknowledgements", [&] { return seen_a.acknowledged.size() >= count; });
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

// `syncs`: the fsync and fdatasync calls made while the messages went through, by target.
void report(benchmark::State& state, Pair& pair, std::size_t messages, double seconds,
            const std::array<std::uint64_t, kTargets>& syncs) {
  const auto latencies = pair.latencies_ms();
  const double fsync_rate = fsyncs_per_second(pair.devnet.directory(), 200);
  const double message_rate = static_cast<double>(messages) / seconds;
  const auto per_message = [&](std::uint64_t count) { return static_cast<double>(count) / static_cast<double>(messages); };
  std::uint64_t all = 0;
  for (const auto count : syncs) all += count;
  const double syncs_per_message = per_message(all);
  state.counters["msgs_per_s"] = message_rate;
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["fsyncs_per_s"] = fsync_rate;
  state.counters["msg_cost_in_fsyncs"] = fsync_rate / message_rate;
  state.counters["fsyncs_per_msg"] = syncs_per_message;
  // A store's database file is synced once per committed write transaction.
  state.counters["sender_txns_per_msg"] = per_message(syncs[kSenderStore]);
  state.counters["receiver_txns_per_msg"] = per_message(syncs[kReceiverStore]);
  state.counters["journal_syncs_per_msg"] = per_message(syncs[kSenderJournal] + syncs[kReceiverJournal]);
  state.counters["dir_syncs_per_msg"] = per_message(syncs[kDirectory]);
  state.counters["other_syncs_per_msg"] = per_message(syncs[kOther]);
  // What the disk would allow if the measured syncs were a message's only cost.
  state.counters["sync_bound_msgs_per_s"] = all == 0 ? 0 : fsync_rate / syncs_per_message;
}

std::array<std::uint64_t, kTargets> syncs_since(const std::array<std::uint64_t, kTargets>& before) {
  auto after = syncs_now();
  for (std::size_t i = 0; i < kTargets; ++i) after[i] -= before[i];
  return after;
}

// Sends back to back and waits for the last arrival: the rate the receiver keeps up, and
// the latency under that load.
void BM_SustainedStream(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  Pair pair("stream", messages);
  double seconds = 0;
  std::array<std::uint64_t, kTargets> syncs{};
  for (auto _ : state) {
    const auto syncs_before = syncs_now();
    const std::size_t acknowledged_before = pair.acknowledged();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < messages; ++i) pair.send(i);
    pair.seen_b.wait("every message", [&] { return pair.seen_b.messages.size() >= messages; });
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pair.wait_acknowledged(acknowledged_before + messages);
    syncs = syncs_since(syncs_before);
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
  std::array<std::uint64_t, kTargets> syncs{};
  for (auto _ : state) {
    const auto syncs_before = syncs_now();
    const std::size_t acknowledged_before = pair.acknowledged();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < messages; ++i) {
      pair.send(i);
      pair.seen_b.wait("the message", [&] { return pair.seen_b.messages.size() > i; });
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pair.wait_acknowledged(acknowledged_before + messages);
    syncs = syncs_since(syncs_before);
    state.SetIterationTime(seconds);
  }
  report(state, pair, messages, seconds, syncs);
}
BENCHMARK(BM_OneAtATime)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
