// The rpc client's answers through the hand-over every account operation waits on
// (account/rpc_await.hpp), against a real gRPC service on 127.0.0.1. gRPC completes a call on
// a thread of its own, where ThreadSanitizer is blind (cmake/tsan.supp): the answer must only
// be handed over there, and read (status mapped, failure warned about, call forgotten,
// content decoded) on the runtime it is handed to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/rpc_await.hpp"
#include "keypair/keypair.hpp"
#include "log/log.hpp"
#include "scripted_api.hpp"
#include "token/authenticator.hpp"
#include "transport/rpc/rpc.hpp"

namespace {

using namespace vumo::core;
using namespace std::chrono_literals;
using transport::rpc::Bytes;
using transport::rpc::Rpc;
using transport::rpc::testing::ScriptedApi;
using Operations = std::vector<Bytes>;

template <typename T>
std::optional<SdkErrorKind> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind();
}

// Every warn line written while it lives, with the thread that wrote it, as the
// application's log callback would see them.
class ThreadedWarnings {
 public:
  using Line = std::pair<std::thread::id, std::string>;

  ThreadedWarnings() {
    log::reset_for_tests();
    log::install_sink(
        [this](log::Level level, std::string_view, std::string_view message) {
          std::lock_guard lock(mutex_);
          if (level == log::Level::Warn) lines_.emplace_back(std::this_thread::get_id(), std::string(message));
        },
        log::Level::Warn);
  }
  ~ThreadedWarnings() { log::reset_for_tests(); }
  ThreadedWarnings(const ThreadedWarnings&) = delete;
  ThreadedWarnings& operator=(const ThreadedWarnings&) = delete;

  std::vector<Line> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;  // guarded by mutex_
};

class RpcHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port_, 0);
    rpc_ = connect({});
    ASSERT_NE(rpc_, nullptr);
    // For the answer that never comes: a deadline short enough to wait for, used for nothing
    // else so that a slow machine cannot turn another answer into a timeout.
    transport::rpc::Options hasty;
    hasty.call_deadline = 300ms;
    hasty_ = connect(hasty);
    ASSERT_NE(hasty_, nullptr);
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  std::shared_ptr<Rpc> connect(transport::rpc::Options options) {
    auto authenticator = std::make_shared<token::Authenticator>();
    authenticator->set_keypair(keypair::SigningKeyPair::generate());
    auto rpc = Rpc::connect("http://127.0.0.1:" + std::to_string(port_) + "/", authenticator, options);
    EXPECT_TRUE(rpc.has_value()) << rpc.error();
    return rpc ? *rpc : nullptr;
  }

  // One resolve through the hand-over, on a runtime that this thread runs until nothing is
  // left to come: its one thread is this one.
  static Result<Operations> resolve_on_this_thread(Rpc& rpc) {
    boost::asio::io_context runtime;
    std::optional<Result<Operations>> result;
    boost::asio::co_spawn(
        runtime,
        [&]() -> boost::asio::awaitable<void> {
          auto start = [&rpc](transport::rpc::Completion<Operations> done) {
            rpc.identity_resolve(Bytes(33, 1), 0, std::move(done));
          };
          result = co_await account::operation::await_rpc<Operations>(start);
        },
        boost::asio::detached);
    runtime.run();
    if (!result) return fail(SdkErrorKind::RpcUnknown);
    return std::move(*result);
  }

  ScriptedApi service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::shared_ptr<Rpc> rpc_;
  std::shared_ptr<Rpc> hasty_;
};

// The failure warnings reach the application's log callback from the runtime, never from the
// gRPC thread that completed the call, and the content is decoded there too.
TEST_F(RpcHandOver, AnAnswerIsReadAndWarnedAboutOnTheRuntimeItIsHandedTo) {
  ::rpc::IdentityResolveResponse two;
  two.add_log("one");
  two.add_log("two");
  ScriptedApi::Answer hang;
  hang.hang = true;
  struct Case {
    const char* name;
    ScriptedApi::Answer answer;
    bool hasty;
    std::optional<SdkErrorKind> error;
    std::string warning;  // its beginning; none when empty
  };
  const Case cases[] = {
      {"answered", {200, "", two.SerializeAsString()}, false, std::nullopt, ""},
      {"refused by the service", {404, "no such identity", ""}, false, SdkErrorKind::RpcNotFound,
       "rpc: request failed with 'no such identity'"},
      {"failed in gRPC", {200, "", "", true, grpc::StatusCode::INTERNAL}, false, SdkErrorKind::RpcRequestFailed,
       "rpc: scripted failure"},
      {"past its deadline", hang, true, SdkErrorKind::RpcRequestTimeout, "rpc: "},
      {"not a response", {200, "", "\x0a\x09short"}, false, SdkErrorKind::RpcBadRequest, ""},
  };
  ThreadedWarnings warnings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script(c.answer);
    const auto result = resolve_on_this_thread(c.hasty ? *hasty_ : *rpc_);
    EXPECT_EQ(error_of(result), c.error);
    if (result) {
      EXPECT_EQ(*result, (Operations{Bytes{'o', 'n', 'e'}, Bytes{'t', 'w', 'o'}}));
    }
    const auto lines = warnings.take();
    if (c.warning.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, std::this_thread::get_id()) << "warned about on another thread: " << lines[0].second;
    EXPECT_THAT(lines[0].second, ::testing::StartsWith(c.warning));
  }
}

// The call starts on one runtime thread, which then keeps away from the runtime's queue (that
// would order it before anything the runtime runs next), and its answer is read on the other:
// only the call's own record can show ThreadSanitizer that the start came before the reading,
// since gRPC, which orders them, is not instrumented. Under ThreadSanitizer a record that does
// not show it is reported here; elsewhere this passes either way.
TEST_F(RpcHandOver, AnAnswerReadOnAnotherRuntimeThreadIsSeenAfterItsStart) {
  ::rpc::IdentityResolveResponse one;
  one.add_log("one");
  service_.script({200, "", one.SerializeAsString()});
  // A first call, so that the threads gRPC starts for the channel exist before the one that
  // counts: starting a thread orders what its starter did before it.
  ASSERT_TRUE(resolve_on_this_thread(*rpc_).has_value());
  boost::asio::thread_pool runtime(2);
  std::optional<Result<Operations>> result;
  std::atomic<bool> read{false};
  std::thread::id started_on;
  std::thread::id read_on;
  boost::asio::post(runtime, [&] {
    started_on = std::this_thread::get_id();
    rpc_->identity_resolve(Bytes(33, 3), 0, [&](transport::rpc::Answer<Operations> answer) {
      boost::asio::post(runtime, [&, answer = std::move(answer)]() mutable {
        read_on = std::this_thread::get_id();
        result = std::move(answer).read();
        read.store(true, std::memory_order_release);
      });
    });
    // Relaxed: this thread must learn nothing of the reading thread's memory.
    const auto patience = std::chrono::steady_clock::now() + 20s;
    while (!read.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < patience) {
      std::this_thread::yield();
    }
  });
  runtime.join();
  ASSERT_TRUE(read.load(std::memory_order_acquire));
  EXPECT_NE(read_on, started_on);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error();
  EXPECT_EQ(**result, (Operations{Bytes{'o', 'n', 'e'}}));
}

// A cancel racing with answers that are coming in and being read on a runtime of two threads,
// as an account's shutdown does: each call completes exactly once, as answered or as
// cancelled (a call answered before the cancel stays answered), and the runtime runs out of
// work only once every answer was read.
TEST_F(RpcHandOver, ACancelAmongAnswersEndsEachCallOnce) {
  ::rpc::IdentityResolveResponse one;
  one.add_log("one");
  service_.script({200, "", one.SerializeAsString()});
  constexpr std::size_t kCalls = 48;
  std::array<std::atomic<int>, kCalls> completions{};
  std::array<std::optional<Result<Operations>>, kCalls> results;  // each written by its own task
  {
    boost::asio::thread_pool runtime(2);
    for (std::size_t i = 0; i < kCalls; ++i) {
      boost::asio::co_spawn(
          runtime,
          [&, i]() -> boost::asio::awaitable<void> {
            auto start = [&, i](transport::rpc::Completion<Operations> done) {
              rpc_->identity_resolve(Bytes(33, 2), 0, [&, i, done = std::move(done)](auto answer) {
                completions[i].fetch_add(1);
                done(std::move(answer));
              });
            };
            results[i] = co_await account::operation::await_rpc<Operations>(start);
          },
          boost::asio::detached);
    }
    // Some answers came (and may wait to be read), some calls are on their way.
    const auto patience = std::chrono::steady_clock::now() + 20s;
    auto some_completed = [&] {
      return std::any_of(completions.begin(), completions.end(), [](const auto& count) { return count.load() > 0; });
    };
    while ((service_.received().size() < kCalls / 2 || !some_completed()) &&
           std::chrono::steady_clock::now() < patience) {
      std::this_thread::yield();
    }
    rpc_->cancel();
    runtime.join();
  }
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(completions[i].load(), 1);
    ASSERT_TRUE(results[i].has_value());
    if (*results[i]) {
      ++answered;
      EXPECT_EQ(**results[i], (Operations{Bytes{'o', 'n', 'e'}}));
    } else {
      EXPECT_EQ(results[i]->error().kind(), SdkErrorKind::RpcRequestFailed);
    }
  }
  EXPECT_GT(answered, 0u);
}

}  // namespace
