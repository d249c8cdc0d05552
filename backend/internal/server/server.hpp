#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/server/http.hpp"

namespace zub::server {

struct ServerOptions {
  // Larger request bodies (JSON and multipart alike) are answered 413 without being read.
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // A websocket peer that lets this much pile up unsent is dropped.
  std::size_t websocket_queue_messages = 256;
  std::size_t websocket_queue_bytes = 4 * 1024 * 1024;
};

// HTTP/1.1 server: each connection is served on its own thread (requests may block, as event
// streams and websockets do), keep-alive, chunked streaming via ResponseWriter::Flush, and
// websocket upgrade on the same port.
class Server {
 public:
  using RequestHandler = std::function<void(Request&, ResponseWriter&)>;

  explicit Server(RequestHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port; an empty host means every interface, port "0" an ephemeral one.
  // Returns the error text on failure.
  std::optional<std::string> Listen(const std::string& host, const std::string& port);
  std::uint16_t Port() const;
  // Accepts connections until Stop or an accept failure; returns that failure's text, or
  // nothing after Stop.
  std::optional<std::string> Serve();
  // Ends serving and every open connection, and waits for their threads (tests use it; the
  // console itself runs until it is killed).
  void Stop();

  struct Impl;  // public only so the connection threads of the implementation can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zub::server
