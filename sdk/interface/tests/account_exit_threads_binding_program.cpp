// An application of the typed C++ binding whose own threads, and whose static destructors, use
// the library while its process exits: account_exit_threads_program.c's cases as a C++
// program has them. It opens an account (never closed) on "<directory>/app.db": against the
// given services, or, when none are given, against a loopback port that refuses every
// connection, where opening it fails (the library's exit handler is registered all the same).
// The store "<directory>/keyed.db" is the test's, made with the store key. Then, as the mode
// says:
// - threads <call> global|local: four threads of a pool make <call> in a loop, checking each
//   answer, and main returns 3 once each has made a few. The pool's destructor waits until each
//   thread has begun one more call, stops and joins them, printing "joined <k>". The pool is a
//   namespace-scope object (global: made before main, so destroyed after the library's exit
//   handler has run) or a function-local static made after the first account (local: destroyed
//   before it).
// - late <call>, against the given services: a namespace-scope object's destructor, which runs
//   on the exiting thread after the library's exit handler, makes <call> once and prints
//   "late <call> <answer>" (for some calls a second line too), and main returns 3.
// The calls and their lines are the C program's; opens_with_key is the binding's
// StoreOpensWithKey, object the binding's Object, and the late destroy, send, value_store,
// inbox_list and configure the Account's Close, MessageSend, ValueStore, InboxList and
// Configure. Right before main returns it prints "returning <ns>" (CLOCK_MONOTONIC
// nanoseconds). A wrong answer fails the program (status 2).
// usage: VUMO_EXIT_STORE_KEY=<store key in hex> account_exit_threads_binding_program
//          threads <call> global|local | late <call>  <directory> [<rpc> <objects> <relay>]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/account.hpp"
#include "message/content.hpp"
#include "object/object.hpp"
#include "signing/public_key.hpp"
#include "vumo.h"

namespace {

namespace account = vumo::binding::account;
using vumo::binding::Bytes;

constexpr int kThreads = 4;
constexpr long kCallsBeforeReturn = 2;
constexpr auto kWait = std::chrono::seconds(60);

// SHA3-256("abc"), FIPS 202's test vector.
const Bytes kVector{'a', 'b', 'c'};
const Bytes kVectorDigest{0x3a, 0x98, 0x5d, 0xa7, 0x4f, 0xe2, 0x25, 0xb2, 0x04, 0x5c, 0x17, 0x2d, 0x6b, 0xd3, 0x90, 0xbd,
                          0x85, 0x5f, 0x08, 0x6e, 0x3e, 0x9d, 0x52, 0x5b, 0x46, 0xbf, 0xe2, 0x45, 0x11, 0x43, 0x15, 0x32};

// Unbuffered, so that a line printed right before the process ends is not lost.
void say(const std::string& text) {
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, left.data(), left.size());
    if (written <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
}

// At once, with a status that none of the ends under test gives.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "account_exit_threads_binding_program: %s\n", why.c_str());
  std::_Exit(2);
}

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// What main sets up for the calls.
struct Setting {
  std::string call;
  std::string directory;
  account::Target target;
  Bytes key;
  std::shared_ptr<account::Account> app;
  // For the late calls, made beforehand so that the late call is the only one while the
  // process exits: an account never configured before, a chat and an address to send it to.
  std::shared_ptr<account::Account> late;
  std::optional<vumo::binding::message::Content> content;
  std::optional<vumo::binding::signing::PublicKey> address;
};
Setting setting;

// Another key: the store key with its third byte, the first hex digit of a raw key "x'...'",
// made another digit.
Bytes other_key() {
  Bytes other = setting.key;
  if (other.size() < 3) die("the store key is too short");
  other[2] = other[2] == '0' ? '1' : '0';
  return other;
}

// The binding's key check of keyed.db: "<status> <0|1>".
std::string opens_line(const Bytes& key) {
  const auto opens = account::StoreOpensWithKey(setting.directory + "/keyed.db", key);
  return opens ? "0 " + std::to_string(*opens ? 1 : 0) : std::to_string(opens.error().Status()) + " -";
}

std::optional<vumo::binding::object::Object> made_object() {
  vumo_object* handle = nullptr;
  if (vumo_object_create(&handle, "text/plain", kVector.data(), kVector.size()) != STATUS_OK) return std::nullopt;
  return vumo::binding::object::newObject(handle);
}

// One call on a thread of the pool, the `round`th there; whether its answer was right.
bool call_once(const std::string& call, long round) {
  std::array<std::uint8_t, 32> first{}, second{};
  if (call == "hash") {
    vumo_crypto_sha3_256(kVector.data(), kVector.size(), first.data());
    return Bytes(first.begin(), first.end()) == kVectorDigest;
  }
  if (call == "random_bytes" || call == "random_id") {
    if (call == "random_bytes") {
      vumo_crypto_random_bytes(first.data(), first.size());
      vumo_crypto_random_bytes(second.data(), second.size());
    } else {
      vumo_crypto_random_id(first.data());
      vumo_crypto_random_id(second.data());
    }
    return first != second;
  }
  if (call == "opens_with_key") {
    // Its key and another in turn: true, then false.
    return round % 2 == 0 ? opens_line(setting.key) == "0 1" : opens_line(other_key()) == "0 0";
  }
  if (call == "object") {
    const auto object = made_object();
    return object && object->Hash() == kVectorDigest;
  }
  die("unknown call " + call);
}

// Four threads making the chosen call until the pool goes.
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void start() {
    for (int k = 0; k < kThreads; ++k) threads_.emplace_back([this, k] { work(k); });
    std::array<long, kThreads> before{};
    before.fill(kCallsBeforeReturn - 1);
    await_calls(made_, before, "the threads made too few calls");
  }

  // Each thread begins one more call first, so that every one of them calls the library while
  // the process exits and the join waits for that call's answer.
  ~Pool() {
    if (threads_.empty()) return;
    std::array<long, kThreads> begun{};
    for (int k = 0; k < kThreads; ++k) begun[k] = begun_[k].load();
    await_calls(begun_, begun, "a thread began no call while the process exited");
    stop_.store(true);
    for (int k = 0; k < kThreads; ++k) {
      threads_[k].join();
      say("joined " + std::to_string(k) + "\n");
    }
    if (wrong_.load() != 0) die("a thread got a wrong answer");
  }

 private:
  void work(int k) {
    for (long round = 0; !stop_.load(); ++round) {
      // A short rest between calls, so that four threads in a loop do not starve the exiting
      // thread of a loaded machine; the calls still come thousands of times a second.
      if (round > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      begun_[k].store(round + 1);
      if (!call_once(setting.call, round)) {
        say("thread " + std::to_string(k) + ": wrong answer to " + setting.call + ", call " + std::to_string(round) +
            "\n");
        ++wrong_;
      }
      made_[k].store(round + 1);
    }
  }

  // Until every thread's count is past `made[k]`; polled, so that the threads' loop takes no
  // lock.
  static void await_calls(const std::array<std::atomic<long>, kThreads>& calls, const std::array<long, kThreads>& made,
                          const char* why) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (int k = 0; k < kThreads; ++k) {
      while (calls[k].load() <= made[k]) {
        if (std::chrono::steady_clock::now() > deadline) die(why);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  std::vector<std::thread> threads_;
  std::array<std::atomic<long>, kThreads> begun_{};
  std::array<std::atomic<long>, kThreads> made_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> wrong_{0};
};

std::string outcome(const vumo::binding::Outcome& done) {
  return done ? "0" : std::to_string(done.error().Status());
}

// The late call, on the exiting thread.
void call_late() {
  const std::string& call = setting.call;
  if (call == "hash") {
    Bytes digest(32);
    vumo_crypto_sha3_256(kVector.data(), kVector.size(), digest.data());
    say("late hash " + hex(digest) + "\n");
  } else if (call == "opens_with_key") {
    say("late opens_with_key " + opens_line(setting.key) + "\n");
    say("late opens_with_other_key " + opens_line(other_key()) + "\n");
  } else if (call == "object") {
    const auto object = made_object();
    say("late object " + (object ? "0 " + hex(object->Hash().value_or(Bytes{})) : std::string("failed")) + "\n");
  } else if (call == "destroy") {
    say("late destroy " + outcome(setting.app->Close()) + "\n");
  } else if (call == "send") {
    say("late send " + outcome(setting.app->MessageSend(*setting.address, *setting.content)) + "\n");
  } else if (call == "value_store") {
    say("late value_store " + outcome(setting.app->ValueStore("late", kVector)) + "\n");
  } else if (call == "inbox_list") {
    const auto listed = setting.app->InboxList();
    say("late inbox_list " + (listed ? std::string("0") : std::to_string(listed.error().Status())) + "\n");
  } else if (call == "configure") {
    account::Config config;
    config.SkipReady = true;
    config.SkipSetup = true;
    config.StorageKey = setting.key;
    config.StoragePath = setting.directory + "/late.db";
    config.Environment = setting.target;
    config.LogLevel = LOG_WARN;
    say("late configure " + outcome(setting.late->Configure(std::move(config))) + "\n");
    // A failed configure lets the native account go again; one it kept is a destroy that failed.
    say(std::string("late configure-destroy ") + (setting.late->native() == nullptr ? "0" : "kept") + "\n");
  } else {
    die("unknown call " + call);
  }
}

// Made before main, so that its destructor runs after the library's exit handler.
Pool global_pool;
struct LateCall {
  bool armed = false;
  ~LateCall() {
    if (armed) call_late();
  }
} late_call;

// A loopback port that refuses every connection: bound, never listened on, and kept for the
// process's life so that nothing else takes it.
unsigned refusing_port() {
  sockaddr_in where{};
  socklen_t size = sizeof where;
  const int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bound < 0 || ::bind(bound, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::getsockname(bound, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
    die("no loopback port");
  }
  return ntohs(where.sin_port);
}

Bytes store_key() {
  const char* text = std::getenv("VUMO_EXIT_STORE_KEY");
  if (text == nullptr || std::strlen(text) % 2 != 0 || std::strlen(text) == 0) die("no store key");
  Bytes key;
  for (std::size_t i = 0; text[i] != '\0'; i += 2) key.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return key;
}

vumo::binding::Result<std::shared_ptr<account::Account>> opened(const std::string& store) {
  account::Config config;
  config.SkipReady = true;
  config.SkipSetup = true;
  config.StorageKey = setting.key;
  config.StoragePath = store;
  config.Environment = setting.target;
  config.LogLevel = LOG_WARN;
  return account::Account::New(std::move(config));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool threads = !arguments.empty() && arguments[0] == "threads";
  const std::size_t rest = threads ? 3 : 2;
  if (!(threads || (!arguments.empty() && arguments[0] == "late")) ||
      (arguments.size() != rest + 1 && arguments.size() != rest + 4)) {
    die("usage: account_exit_threads_binding_program threads <call> global|local | late <call>  <directory> [<rpc> "
        "<objects> <relay>]");
  }
  setting.call = arguments[1];
  const bool local = threads && arguments[2] == "local";
  if (threads && !local && arguments[2] != "global") die("the pool is global or local");
  setting.directory = arguments[rest];
  const bool refused = arguments.size() == rest + 1;
  if (!refused) {
    setting.target = {arguments[rest + 1], arguments[rest + 2], arguments[rest + 3]};
  } else if (threads) {
    const std::string refusing = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/";
    setting.target = {refusing, refusing, refusing};
  } else {
    die("the late calls are made on an open account");
  }
  setting.key = store_key();

  auto app = opened(setting.directory + "/app.db");
  if (refused == app.has_value()) {
    die(refused ? "an account opened against a port that refuses" : "opening app.db failed: " + app.error().Message());
  }
  if (app) setting.app = *app;
  if (!threads) {
    vumo_message_content_chat_builder* builder = vumo_message_content_chat_builder_init();
    vumo_message_content_chat_builder_message(builder, "late");
    vumo_message_content* content = nullptr;
    if (vumo_message_content_chat_builder_finish(builder, &content) != STATUS_OK) die("no chat content");
    vumo_message_content_chat_builder_destroy(builder);
    setting.content = vumo::binding::message::newContent(content);
    const Bytes bytes(33, 0x02);
    vumo_signing_public_key* address = nullptr;
    if (vumo_signing_public_key_from_bytes(&address, bytes.data(), bytes.size()) != STATUS_OK) die("no address");
    setting.address = vumo::binding::signing::newSigningPublicKey(address);
    setting.late = account::Account::Init();
    late_call.armed = true;
  } else if (local) {
    // Made after the first account: destroyed before the library's exit handler runs.
    static Pool local_pool;
    local_pool.start();
  } else {
    global_pool.start();
  }
  say("returning " +
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count()) +
      "\n");
  return 3;
}
