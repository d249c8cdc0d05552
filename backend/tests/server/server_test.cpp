// The server against clients that would take it down: thousands of idle connections, slow
// senders, large bodies without a valid token, and process limits on threads and descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/middleware/middleware.hpp"
#include "internal/domain/auth/jwt.hpp"
#include "internal/server/router.hpp"
#include "internal/server/server.hpp"
#include "internal/server/server_impl.hpp"
#include "sanitizer_log.hpp"
#include "test_client.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace std::chrono_literals;
using zub::server::ServerOptions;

const std::string kSecret = "server-test-secret-0123456789";

std::string token() {
  return zub::auth::GenerateSessionToken("0011aa", "0022bb", kSecret, std::chrono::system_clock::now());
}

const std::string kHello = "GET /v1/hello HTTP/1.1\r\nHost: x\r\n\r\n";

using test_client::await_response;
using test_client::Outcome;

// True when the server ends the connection within `timeout`.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

void raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    routes_.Add("GET", "/v1/hello", [](zub::server::Request&, zub::server::ResponseWriter& writer) {
      zub::server::WriteJSON(writer, 200, "{\"hello\":true}");
      return zub::server::Result{};
    });
    auto group = routes_.AddGroup("/v1", {zub::middleware::JWTBearer(kSecret)});
    group.POST("/echo", [this](zub::server::Request& request, zub::server::ResponseWriter& writer) {
      ++echoes_;
      zub::server::WriteJSON(writer, 200, "{\"size\":" + std::to_string(request.body.size()) + "}");
      return zub::server::Result{};
    });
    server_ = std::make_unique<zub::server::Server>(
        [this](zub::server::Request& request, zub::server::ResponseWriter& writer) { routes_.Serve(request, writer); },
        options);
    ASSERT_FALSE(server_->Listen("127.0.0.1", "0").has_value());
    port_ = server_->Port();
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    serving_.join();
  }

  int Connect() const { return test_client::connect_local(port_); }
  std::string EchoHead(std::size_t length, const std::string& bearer) const {
    return "POST /v1/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  zub::server::Router routes_;
  std::unique_ptr<zub::server::Server> server_;
  std::uint16_t port_ = 0;
  std::thread serving_;
  std::atomic<int> echoes_{0};
};

TEST_F(ServerTest, TwoThousandIdleConnectionsAreHeldWhileOthersAreAnswered) {
  constexpr int kIdle = 2000;
  raise_descriptor_limit(2 * kIdle + 256);  // both ends live in this process
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * kIdle + 256) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " too low";
  Start({});

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(test_client::request(port_, "GET", "/v1/hello").status, 200);
  // Idle connections are held, not dropped: some of them now ask too, and are answered.
  for (int i = 0; i < kIdle; i += 250) {
    ASSERT_TRUE(test_client::send_all(idle[i], kHello));
    int status = 0;
    EXPECT_EQ(await_response(idle[i], &status), Outcome::Answered) << "idle connection " << i;
    EXPECT_EQ(status, 200);
  }
  std::vector<pollfd> polled;
  for (int fd : idle) polled.push_back({fd, POLLIN, 0});
  int readable = ::poll(polled.data(), polled.size(), 0);
  EXPECT_EQ(readable, 0) << "the server closed or wrote to idle connections";
  for (int fd : idle) ::close(fd);
}

TEST_F(ServerTest, SlowClientsAreCutAtTheirTimeouts) {
  ServerOptions options;
  options.header_timeout = 300ms;
  options.body_timeout = 300ms;
  options.idle_timeout = 300ms;
  Start(options);

  // Slow loris: a header dribbled a byte at a time, each byte well within any idle timeout.
  {
    const int fd = Connect();
    const std::string header = "GET /v1/hello HTTP/1.1\r\nX-Padding: " + std::string(4000, 'a');
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (std::size_t i = 0; i < header.size() && !cut; ++i) {
      if (::send(fd, &header[i], 1, MSG_NOSIGNAL) != 1) cut = true;
      if (!cut) cut = closed_within(fd, 20ms);
    }
    EXPECT_TRUE(cut) << "the header was still being read after " << header.size() << " bytes";
    EXPECT_LT(std::chrono::steady_clock::now() - start, vumo::test::scaled(3s));
    ::close(fd);
  }
  // A body announced and never sent.
  {
    const int fd = Connect();
    ASSERT_TRUE(test_client::send_all(fd, EchoHead(10, token()) + "abc"));
    EXPECT_TRUE(closed_within(fd, 3s));
    ::close(fd);
  }
  // A kept-alive connection that asks nothing more.
  {
    const int fd = Connect();
    ASSERT_TRUE(test_client::send_all(fd, kHello));
    EXPECT_EQ(await_response(fd), Outcome::Answered);
    EXPECT_TRUE(closed_within(fd, 3s));
    ::close(fd);
  }
  EXPECT_EQ(echoes_.load(), 0);
}

TEST_F(ServerTest, BodiesAreReadOnlyForAdmittedRequestsAndWithinTheMemoryBound) {
  ServerOptions options;
  options.max_body_bytes = 64 * 1024 * 1024;
  options.max_body_memory_bytes = 1024 * 1024;
  Start(options);

  // Large bodies behind a bad token: answered from the header while their bodies are never
  // sent, and none of them takes any of the (small) body memory.
  std::vector<int> refused;
  for (int i = 0; i < 32; ++i) {
    const int fd = Connect();
    ASSERT_TRUE(test_client::send_all(fd, EchoHead(50'000'000, "not-a-token")));
    refused.push_back(fd);
  }
  for (int fd : refused) {
    int status = 0;
    EXPECT_EQ(await_response(fd, &status), Outcome::Answered);
    EXPECT_EQ(status, 401);
    ::close(fd);
  }

  // Admitted bodies share the memory bound: while one holds 600 KiB, another of 600 KiB is
  // refused, and once the first is done the next fits.
  constexpr std::size_t kSize = 600 * 1024;
  const int first = Connect();
  ASSERT_TRUE(test_client::send_all(first, EchoHead(kSize, token()) + std::string(kSize / 2, 'x')));
  EXPECT_EQ(echoes_.load(), 0);
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 503; ++attempt) {
    // The first body's reservation is made when its header has been read; until then the
    // second may still fit and is answered normally.
    const auto response = test_client::request(port_, "POST", "/v1/echo", {{"Authorization", "Bearer " + token()}},
                                               std::string(kSize, 'y'));
    status = response.status;
  }
  EXPECT_EQ(status, 503);
  ASSERT_TRUE(test_client::send_all(first, std::string(kSize - kSize / 2, 'x')));
  EXPECT_EQ(await_response(first, &status), Outcome::Answered);
  EXPECT_EQ(status, 200);
  ::close(first);
  EXPECT_EQ(test_client::request(port_, "POST", "/v1/echo", {{"Authorization", "Bearer " + token()}}, std::string(kSize, 'z')).body,
            "{\"size\":" + std::to_string(kSize) + "}");
}

// Runs the one-route server in a child process under `descriptors` and a thread limit, with
// `max_connections` (0: the default). Its process log (standard error, as no logger is
// installed) goes to a file of its own.
class ChildServer {
 public:
  ChildServer(rlim_t descriptors, const std::string& max_connections)
      : log_(std::filesystem::temp_directory_path() /
             ("server_child_" + std::to_string(::getpid()) + "_" + std::to_string(next_log_++) + ".log")) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string log_path = log_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // Opened before the child gives up root, so it can write there afterwards.
      const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(126);
      ::close(log);
      if (!max_connections.empty()) ::setenv("SERVER_MAX_CONNECTIONS", max_connections.c_str(), 1);
      const rlimit files{descriptors, descriptors};
      ::setrlimit(RLIMIT_NOFILE, &files);
      // The thread limit counts every thread of the user, and root is exempt from it: as root
      // the child becomes an unprivileged user of its own first.
      rlim_t threads = 1;
      if (::geteuid() == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) threads = 4;
      const rlimit tasks{threads, threads};
      ::setrlimit(RLIMIT_NPROC, &tasks);
      ::execl(SERVER_CHILD, SERVER_CHILD, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port = line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line));
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // A sanitized child reports each fault into its log as it happens, and a child killed at
    // the end never reaches the exit status that would tell. The log, not a log_path of the
    // sanitizer's own: with its descriptors exhausted the child could not open a new file.
    if (const std::string log = Log(); vumo::testing::holds_sanitizer_report(log)) {
      ADD_FAILURE() << "the server child's sanitizer report:\n" << log.substr(0, 6000);
    }
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
  }
  bool Alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Log() const {
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::uint16_t port = 0;

 private:
  static inline int next_log_ = 0;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// A server stopped and destroyed while its lanes hold connections in every state (idle,
// part of a header sent, an event stream open) and an accept is pending frees all it made,
// handlers included, and touches nothing freed on the way (run under the sanitizers, which
// see what a plain build cannot).
TEST(ServerTeardownTest, StoppedWithConnectionsOnManyLanesFreesEverything) {
  for (int round = 0; round < 5; ++round) {
    auto owned_by_handler = std::make_shared<int>(round);
    const std::weak_ptr<int> handler_alive = owned_by_handler;
    std::atomic<int> streams_ended{0};
    zub::server::ServerOptions options;
    options.io_threads = 4;
    options.worker_threads = 2;
    auto server = std::make_unique<zub::server::Server>(
        [held = std::move(owned_by_handler), &streams_ended](zub::server::Request& request, zub::server::ResponseWriter&) {
          request.scheduler->Schedule([&streams_ended](zub::server::Request&, zub::server::ResponseWriter& writer) {
            writer.Header().Set("Content-Type", "text/event-stream");
            const auto stream = writer.Stream();
            if (!stream) return zub::server::Fail(500, "no stream");
            stream->OnEnd([&streams_ended] { ++streams_ended; });
            stream->Send("data: open\n\n");
            return zub::server::Result{};
          });
        },
        options);
    ASSERT_FALSE(server->Listen("127.0.0.1", "0").has_value());
    const std::uint16_t port = server->Port();
    std::thread serving([&] { server->Serve(); });

    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
      const int streamed = test_client::connect_local(port);
      ASSERT_TRUE(test_client::send_all(streamed, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(test_client::receive_some(streamed).find("data: open"), std::string::npos);
      clients.push_back(streamed);
      clients.push_back(test_client::connect_local(port));
      const int partial = test_client::connect_local(port);
      ASSERT_TRUE(test_client::send_all(partial, "GET /events HTTP/1.1\r\nHo"));
      clients.push_back(partial);
    }
    server->Stop();
    serving.join();
    server.reset();
    EXPECT_EQ(streams_ended, 4);
    EXPECT_TRUE(handler_alive.expired()) << "the server was not freed";
    for (const int fd : clients) {
      EXPECT_TRUE(closed_within(fd, 3s));
      ::close(fd);
    }
  }
  // Stopped with nothing connected, the accept still pending holds a socket of whichever lane
  // the next connection was to go to.
  for (int round = 0; round < 20; ++round) {
    zub::server::ServerOptions options;
    options.io_threads = 4;
    auto server = std::make_unique<zub::server::Server>(
        [](zub::server::Request&, zub::server::ResponseWriter& writer) { zub::server::WriteJSON(writer, 200, "{}"); }, options);
    ASSERT_FALSE(server->Listen("127.0.0.1", "0").has_value());
    std::thread serving([&] { server->Serve(); });
    for (int i = 0; i <= round % 3; ++i) {
      EXPECT_EQ(test_client::request(server->Port(), "GET", "/").status, 200);
    }
    server->Stop();
    serving.join();
    server.reset();
  }
  // Stopped while Serve is still starting its lanes, as a signal during start-up does: the
  // rounds spread the stop over the first milliseconds of Serve.
  for (int round = 0; round < 40; ++round) {
    zub::server::ServerOptions options;
    options.io_threads = 64;
    options.worker_threads = 1;
    auto server = std::make_unique<zub::server::Server>(
        [](zub::server::Request&, zub::server::ResponseWriter& writer) { zub::server::WriteJSON(writer, 200, "{}"); }, options);
    ASSERT_FALSE(server->Listen("127.0.0.1", "0").has_value());
    std::thread serving([&] { server->Serve(); });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
    server->Stop();
    serving.join();
    server.reset();
  }
}

// Refusals and the threads that could not start are warnings of the process log, where an
// operator sees them (the server's own logger records errors only).
TEST(ServerUnderLimitsTest, ConnectionsOverTheCapAreRefusedAndTheRestServed) {
  struct Case {
    const char* name;
    std::string max_connections;
    const char* warning;
  };
  for (const Case& c : {Case{"cap from the descriptor limit", "", "msg=\"connection refused\" error=\"too many connections\"\n"},
                        Case{"descriptors run out below the cap", "1000",
                             "msg=\"accept: out of descriptors; connection refused\" error="}}) {
    SCOPED_TRACE(c.name);
    ChildServer child(64, c.max_connections);
    ASSERT_NE(child.port, 0) << "the child server did not start";
    std::vector<int> connections;
    for (int i = 0; i < 80; ++i) connections.push_back(test_client::connect_local(child.port));
    int answered = 0;
    int closed = 0;
    int silent = 0;
    std::vector<int> held;
    for (int fd : connections) {
      ASSERT_GE(fd, 0);
      test_client::send_all(fd, kHello);
      int status = 0;
      switch (await_response(fd, &status)) {
        case Outcome::Answered:
          ++answered;
          EXPECT_EQ(status, 200);
          held.push_back(fd);
          break;
        case Outcome::Closed: ++closed; break;
        case Outcome::Silent: ++silent; break;
      }
    }
    EXPECT_GE(answered, 16);
    EXPECT_GT(closed, 0) << "no connection was refused";
    EXPECT_EQ(silent, 0) << "connections over the limit were left hanging";
    // Logged before the refused connection is closed, so already there.
    const std::string log = child.Log();
    EXPECT_NE(log.find(std::string("level=WARN ") + c.warning), std::string::npos) << log;
    // The thread limit leaves fewer threads than the server's default workers.
    EXPECT_NE(log.find("level=WARN msg=\"could not start a worker thread\" error="), std::string::npos) << log;
    // The held connections go on being served.
    for (int fd : held) {
      test_client::send_all(fd, kHello);
      EXPECT_EQ(await_response(fd), Outcome::Answered);
    }
    EXPECT_TRUE(child.Alive()) << child.Log();
    for (int fd : connections) ::close(fd);
    // Their places free up for newcomers.
    int status = 0;
    for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
      status = test_client::request(child.port, "GET", "/v1/hello").status;
      if (status != 200) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(child.Alive()) << child.Log();
  }
}

// Thread counts follow the CPUs the process may use: a pinned console must not start one I/O
// thread per CPU of the whole machine.
TEST(ServerThreadsTest, CountedFromTheCpusThisProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = zub::server::usable_cpus();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(zub::server::usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}

}  // namespace

namespace {

// A stream whose handler waits at the test's gate before it starts the stream: what the client
// does meanwhile arrives while nothing reads the connection.
class HeldStreams {
 public:
  zub::server::Result Handle(zub::server::ResponseWriter& writer) {
    {
      std::unique_lock lock(mutex_);
      running_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    writer.Header().Set("Content-Type", "text/event-stream");
    auto stream = writer.Stream();
    if (!stream) return zub::server::Fail(500, "no stream");
    stream->OnEnd([this] {
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    });
    stream->Send("data: open\n\n");
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
    return zub::server::Result{};
  }

  bool WaitRunning() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vumo::test::scaled(10s), [&] { return running_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitEnded() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vumo::test::scaled(10s), [&] { return ended_ > 0; });
  }
  std::shared_ptr<zub::server::EventStream> Stream() {
    std::lock_guard lock(mutex_);
    return stream_;
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  bool running_ = false;
  bool open_ = false;
  int ended_ = 0;
  std::shared_ptr<zub::server::EventStream> stream_;
};

}  // namespace

// A stream ends as soon as its client leaves (end of its input, or the connection closed),
// also when that happened before the stream started; what the client sends while it stays is
// no reason to end it.
TEST(EventStreamTest, EndsWhenTheClientLeavesAndNotWhenItSendsMore) {
  enum class Leave { Stays, EndsInput, Closes };
  struct Case {
    const char* name;
    bool before_start;    // while the handler runs, or once the first event arrived
    std::size_t sent;     // bytes the client sends (a request pipelined behind the stream's)
    Leave leave;
  };
  const Case cases[] = {
      {"end of input while the handler runs", true, 0, Leave::EndsInput},
      {"more bytes and end of input while the handler runs", true, 2000, Leave::EndsInput},
      {"closed while the handler runs", true, 0, Leave::Closes},
      {"end of input after the first event", false, 0, Leave::EndsInput},
      {"more bytes and end of input after the first event", false, 2000, Leave::EndsInput},
      {"closed after the first event", false, 0, Leave::Closes},
      {"more bytes while the handler runs, still there", true, 2000, Leave::Stays},
      {"more bytes after the first event, still there", false, 2000, Leave::Stays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldStreams held;
    zub::server::ServerOptions options;
    options.worker_threads = 1;
    zub::server::Server server(
        [&held](zub::server::Request& request, zub::server::ResponseWriter&) {
          request.scheduler->Schedule(
              [&held](zub::server::Request&, zub::server::ResponseWriter& writer) { return held.Handle(writer); });
        },
        options);
    ASSERT_FALSE(server.Listen("127.0.0.1", "0").has_value());
    std::thread serving([&] { server.Serve(); });
    const int fd = test_client::connect_local(server.Port());
    ASSERT_TRUE(test_client::send_all(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(held.WaitRunning());
    const std::string pipelined = "GET /next HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(c.sent, 'p') + "\r\n\r\n";
    const auto act = [&] {
      if (c.sent > 0) {
        EXPECT_TRUE(test_client::send_all(fd, pipelined));
      }
      if (c.leave == Leave::EndsInput) ::shutdown(fd, SHUT_WR);
    };
    if (c.before_start) act();
    held.Open();
    if (c.leave != Leave::Closes || !c.before_start) {
      EXPECT_NE(test_client::receive_some(fd).find("data: open"), std::string::npos);
    }
    if (!c.before_start) act();
    if (c.leave == Leave::Closes) ::close(fd);

    if (c.leave == Leave::Stays) {
      // Still there: the stream goes on to its own end.
      const auto stream = held.Stream();
      ASSERT_TRUE(stream);
      EXPECT_TRUE(stream->Send("data: more\n\n"));
      stream->End();
      std::string rest;
      while (rest.find("0\r\n\r\n") == std::string::npos) {
        const std::string more = test_client::receive_some(fd);
        if (more.empty()) break;
        rest += more;
      }
      EXPECT_NE(rest.find("data: more"), std::string::npos) << rest;
      EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << rest;
    } else {
      // No further write: the stream saw its client leave by reading.
      EXPECT_TRUE(held.WaitEnded()) << "the stream did not notice its client leaving";
      if (c.leave == Leave::EndsInput) {
        EXPECT_TRUE(closed_within(fd, 3s));
      }
    }
    EXPECT_TRUE(held.WaitEnded());
    if (c.leave != Leave::Closes) ::close(fd);
    server.Stop();
    serving.join();
  }
}
