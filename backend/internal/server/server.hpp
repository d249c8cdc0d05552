#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/server/http.hpp"

namespace zub::server {

// The answer's text for a request body over `limit` bytes, naming the limit.
std::string BodyTooLargeMessage(std::size_t limit);

struct ServerOptions {
  // Larger request bodies (JSON and multipart alike) are answered 413 without being read.
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // All request bodies being read or held at once; a body that does not fit is answered 503.
  std::size_t max_body_memory_bytes = 64 * 1024 * 1024;
  // A websocket peer that lets this much pile up unsent is dropped.
  std::size_t websocket_queue_messages = 256;
  std::size_t websocket_queue_bytes = 4 * 1024 * 1024;

  // Threads running the connections' I/O; 0: one per CPU the process may run on.
  std::size_t io_threads = 0;
  // Threads running route handlers, which may block (database, network); 0: two per usable
  // CPU, at least eight (more only contend for the one database connection).
  std::size_t worker_threads = 0;
  // Requests admitted but waiting for a worker; more are answered 503.
  std::size_t max_queued_requests = 4096;
  // Connections held at once (websockets included); a new connection over it is closed at
  // once. 0: what the descriptor limit allows, keeping 64 descriptors for everything else.
  std::size_t max_connections = 0;

  // A request's header must arrive whole within this time of its first byte (of the
  // connection, for the first request).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // The body, once asked for, must arrive within this time.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Each response write must finish within this time.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // A websocket peer is pinged after half of this without traffic and dropped when the whole
  // passes without an answer; the handshake gets the header timeout.
  std::chrono::milliseconds websocket_idle_timeout{std::chrono::seconds(300)};
  // After an answer that ends the connection with part of the request unread, the server stops
  // sending and waits this long (discarding what arrives) before closing, so the peer reads
  // the answer instead of a reset.
  std::chrono::milliseconds linger_timeout{std::chrono::milliseconds(500)};
};

// HTTP/1.1 server on Asio: a fixed pool of I/O threads, each running its own I/O context with
// the connections given to it in turn, every connection an asynchronous session (header, then routing and the token checks, then the body only when the
// admitted route takes it, then the answer), route handlers on a bounded pool of workers,
// keep-alive, chunked streaming via ResponseWriter::Flush and websocket upgrade on the same
// port. No thread is created per connection.
class Server {
 public:
  using RequestHandler = std::function<void(Request&, ResponseWriter&)>;

  // `handler` runs on an I/O thread and must not block: it routes and checks, and hands the
  // route's own work to `Request::scheduler` (server::Router does).
  explicit Server(RequestHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port; an empty host means every interface, port "0" an ephemeral one.
  // Returns the error text on failure.
  std::optional<std::string> Listen(const std::string& host, const std::string& port);
  std::uint16_t Port() const;
  // Serves on the calling thread and the pools until Stop. Failures to accept or to start a
  // thread are logged and survived; returns nothing after Stop.
  std::optional<std::string> Serve();
  // Ends serving and every open connection, waits for running handlers, and makes Serve return
  // (tests use it; the console itself runs until it is killed).
  void Stop();

  struct Impl;  // public only so the sessions of the implementation can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zub::server
