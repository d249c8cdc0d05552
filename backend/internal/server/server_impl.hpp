#pragma once

// The server's own parts, shared by its translation units only: the I/O lanes, the server's
// state and the connection slots. Asio only: Beast stays in the session files that parse or
// write HTTP and websocket frames.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/server/server.hpp"
#include "internal/server/worker_pool.hpp"

namespace zub::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Something the server can end when it stops: a connection, from any thread.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Abort() = 0;
};

// A connection whose deadline its I/O thread checks.
class Deadlined {
 public:
  virtual ~Deadlined() = default;
  virtual void CheckDeadline(std::int64_t now) = 0;
};

inline std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
inline std::int64_t ticks_after(std::chrono::milliseconds timeout) {
  return now_ticks() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout).count();
}
inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// Set on the threads that run an I/O context.
extern thread_local bool on_io_thread;

// Logs a failure that can repeat at the rate of an attack at most once a second, as a warning
// of the console's own log.
class RateLimitedLog {
 public:
  void Warn(std::string_view message, const std::string& error);

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{std::numeric_limits<std::chrono::steady_clock::rep>::min() / 2};
};

// One I/O thread's share: its context, run by that thread alone, and the connections on it,
// whose deadlines one timer checks for all of them (cheaper than a timer set and cancelled
// around every read and write).
struct Lane {
  net::io_context context{1};
  net::steady_timer sweep{context};
  // Touched only on this lane's thread. Held weakly: a connection that ends without leaving
  // (only when the server is torn down) is then skipped, not touched.
  std::unordered_map<Deadlined*, std::weak_ptr<Deadlined>> connections;
};

// Checks the deadlines of a lane's connections every `interval`, on the lane's thread.
void sweep(Lane& lane, std::chrono::milliseconds interval);
// How often the lanes check deadlines for these timeouts.
std::chrono::milliseconds sweep_interval(const ServerOptions& options);
// What the descriptor limit leaves for connections.
std::size_t connections_allowed_by_descriptors();
// The default number of I/O threads, and half the default number of workers.
std::size_t usable_cpus();

class ConnectionSlot;

struct Server::Impl {
  RequestHandler handler;
  ServerOptions options;
  WorkerPool workers;
  std::atomic<bool> stopping{false};
  std::size_t max_connections = 0;  // set by Serve
  int spare_descriptor = -1;        // given up to shed a connection when descriptors run out
  RateLimitedLog accept_log;

  // Memory reserved by request bodies being read or held.
  std::atomic<std::size_t> body_memory{0};

  std::mutex mutex;  // guards the fields below
  std::condition_variable idle;
  std::size_t connections = 0;
  std::size_t peak_connections = 0;  // since memory was last given back
  std::uint64_t next_session = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Closable>> sessions;
  // One I/O context per I/O thread, each run by that thread alone: a connection's work never
  // passes between threads, which costs more than the work itself. The first is run by Serve's
  // caller and also accepts. Declared after everything a connection touches, so connections
  // still pending in a context at destruction find it intact.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;

  // Touched only on the first context's thread (and by Listen before serving):
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_retry;
  std::optional<net::steady_timer> trim_timer;
  std::size_t next_context = 0;

  Impl();
  ~Impl();

  bool bind_and_listen(const tcp::endpoint& endpoint, boost::system::error_code& ec);
  void accept();
  void on_accept(boost::system::error_code ec, tcp::socket socket, Lane& lane);
  void admit(tcp::socket socket, Lane& lane);
  bool shed_one_connection();
  // Gives the allocator's free memory back to the system once a burst of connections has
  // ended, checking every `interval`.
  void return_memory(std::chrono::milliseconds interval);

  // Reserves room for a request body within the bound on all bodies held at once.
  bool reserve_body(std::size_t bytes);
  void release_body(std::size_t bytes) { body_memory -= bytes; }

  // The connections Stop ends.
  std::uint64_t enroll(const std::shared_ptr<Closable>& session);
  void withdraw(std::uint64_t id);
};

// One held connection, counted against the limit from accept until its socket is closed.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  // Takes a place among the held connections; an empty slot when there is none.
  static ConnectionSlot Take(Server::Impl& server);
  ConnectionSlot(ConnectionSlot&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      Release();
      server_ = std::exchange(other.server_, nullptr);
    }
    return *this;
  }
  ~ConnectionSlot() { Release(); }
  bool Held() const { return server_ != nullptr; }
  void Release();

 private:
  explicit ConnectionSlot(Server::Impl* server) : server_(server) {}
  Server::Impl* server_ = nullptr;
};

// Starts serving an accepted connection, on the accepting thread.
void StartHttpSession(Server::Impl& server, Lane& lane, tcp::socket socket, ConnectionSlot slot);

}  // namespace zub::server
