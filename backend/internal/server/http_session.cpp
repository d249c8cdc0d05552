// One HTTP/1.1 connection: its requests' headers, routing and token checks on the I/O thread,
// the body only once the route admitted the request, the route's handler on a worker, and
// the answer; then the next request (keep-alive), or the websocket or event stream the
// connection becomes.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>

#include "internal/logging/logging.hpp"
#include "internal/server/event_stream_session.hpp"
#include "internal/server/websocket_session.hpp"
#include "internal/server/wire.hpp"

namespace zub::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using logging::Attr;

namespace {

// A message as bytes on the wire; with `header_only` just its header (a chunked stream's start).
template <bool isRequest, class Body, class Fields>
std::string to_wire(http::message<isRequest, Body, Fields>& message, bool header_only = false) {
  std::string out;
  http::serializer<isRequest, Body, Fields> serializer{message};
  serializer.split(header_only);
  beast::error_code ec;
  while (!ec && !(header_only ? serializer.is_header_done() : serializer.is_done())) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t size = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
        size += buffer.size();
      }
      serializer.consume(size);
    });
  }
  return out;
}

std::string error_response(http::status status, unsigned version, std::string_view message) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "application/json");
  response.body() = ErrorBody(message);
  response.prepare_payload();
  response.keep_alive(false);
  return to_wire(response);
}

Request to_request(const http::request_parser<http::string_body>::value_type& message, bool& ok) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::size_t question = request.target.find('?');
  request.raw_path = request.target.substr(0, question);
  request.path = PercentDecode(request.raw_path, false, ok);
  if (question != std::string::npos) request.raw_query = request.target.substr(question + 1);
  for (const auto& field : message) request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  ok = ok && request.path.starts_with('/');
  return request;
}

class HttpSession;

// The answer being built for one request. Filled by middleware on the I/O thread, then by the
// route handler on a worker; the session reads it once the handler is done.
class Writer final : public ResponseWriter {
 public:
  Writer(HttpSession& session, const BeastRequest& request) : session_(session), request_(request) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (committed_) return;
    status_ = status;
    committed_ = true;
  }
  void Write(std::string_view bytes) override {
    committed_ = true;
    body_.append(bytes);
  }
  bool Committed() const override { return committed_; }
  int Status() const override { return status_; }
  bool Flush() override;
  std::shared_ptr<EventStream> Stream() override;
  std::shared_ptr<WebSocket> Upgrade(const Request& request, std::string& error) override;

  // The rest of the answer as bytes on the wire.
  std::string Finish(bool keep_alive) {
    const bool head = request_.method() == http::verb::head;
    if (streaming_) {
      std::string out = body_.empty() || head ? std::string() : chunk(body_);
      out += kLastChunk;
      return out;
    }
    if (head || status_ == 204 || status_ == 304 || status_ < 200) {
      http::response<http::empty_body> response{static_cast<http::status>(status_), request_.version()};
      copy_headers(response);
      if (!head) response.content_length(boost::none);
      response.keep_alive(keep_alive);
      return to_wire(response, true);
    }
    http::response<http::string_body> response{static_cast<http::status>(status_), request_.version()};
    copy_headers(response);
    response.body() = std::move(body_);
    response.prepare_payload();
    response.keep_alive(keep_alive);
    return to_wire(response);
  }

  bool Streamed() const { return streaming_; }
  // The response continues as an event stream after the handler.
  std::shared_ptr<EventStreamConnection> Detached() const { return stream_; }
  bool Failed() const { return failed_; }
  std::shared_ptr<WebSocketConnection> Upgraded() const { return upgraded_; }

  // The status line and headers of a response taken over as an event stream, and what was
  // written before.
  std::string StreamHead() {
    http::response<http::empty_body> response{static_cast<http::status>(status_), request_.version()};
    copy_headers(response);
    response.chunked(true);
    if (!headers_.Has("Connection")) response.keep_alive(false);
    std::string out = to_wire(response, true);
    if (!body_.empty()) out += chunk(body_);
    body_.clear();
    return out;
  }

 private:
  template <class Message>
  void copy_headers(Message& message) const {
    for (const auto& [name, value] : headers_.All()) message.insert(name, value);
  }

  HttpSession& session_;
  const BeastRequest& request_;
  Headers headers_;
  std::string body_;
  int status_ = 200;
  bool committed_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  std::shared_ptr<WebSocketConnection> upgraded_;
  std::shared_ptr<EventStreamConnection> stream_;
};

class HttpSession final : public HandlerScheduler,
                          public Closable,
                          public Deadlined,
                          public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& server, Lane& lane, tcp::socket socket, ConnectionSlot slot)
      : server_(server), lane_(lane), socket_(std::move(socket)), buffer_(kBufferLimit), slot_(std::move(slot)) {}

  ~HttpSession() override { server_.release_body(reserved_); }

  // On the accepting thread.
  void Begin() {
    descriptor_ = socket_.native_handle();
    id_ = server_.enroll(shared_from_this());
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->lane_.connections.emplace(self.get(), self);
      self->read_request();
    });
  }

  // From Stop, any thread: ends whatever the connection waits for.
  void Abort() override {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->closed_) ::shutdown(self->descriptor_, SHUT_RDWR);
    });
  }

  // On the lane's thread. Shutting the socket down ends the pending read or write, whichever
  // thread started it; the descriptor stays open until the session closes it here, on this
  // thread, after leaving the lane.
  void CheckDeadline(std::int64_t now) override {
    if (deadline_.load() > now) return;
    deadline_ = kNever;
    ::shutdown(descriptor_, SHUT_RDWR);
  }

  void Schedule(Handler handler) override { scheduled_ = std::move(handler); }

  // From a worker: writes `bytes` on the connection's thread and waits for the outcome.
  bool WriteFromWorker(std::string bytes) {
    if (on_io_thread) return false;  // a handler run on an I/O thread would wait on itself
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = done->get_future();
    net::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes), done]() mutable {
      self->streamed_ = std::move(bytes);
      self->set_deadline(self->server_.options.write_timeout);
      net::async_write(self->socket_, net::buffer(self->streamed_), [self, done](beast::error_code ec, std::size_t) {
        self->deadline_ = kNever;
        done->set_value(!ec);
      });
    });
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      return false;  // the server stopped before writing
    }
  }

  net::any_io_executor Executor() { return socket_.get_executor(); }
  Server::Impl& Owner() { return server_; }
  const BeastRequest& Message() const { return parser_->get(); }

 private:
  static constexpr std::size_t kBufferLimit = 64 * 1024;
  static constexpr std::size_t kIdleBufferLimit = 4 * 1024;

  void set_deadline(std::chrono::milliseconds timeout) {
    deadline_ = ticks_after(timeout);
  }

  // On the lane's thread, or on the worker that answered (the next read is started there).
  void read_request() {
    if (server_.stopping) {
      return net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }
    parser_.emplace();
    parser_->body_limit(server_.options.max_body_bytes);
    if (!first_ && buffer_.size() == 0) {
      // Between requests only the idle timeout applies; the header's own clock starts with
      // its first byte. An idle connection holds no read buffer beyond what a header of its
      // own needed: thousands of them would otherwise pin memory the allocator keeps after
      // they close.
      if (buffer_.capacity() > kIdleBufferLimit) buffer_.shrink_to_fit();
      set_deadline(server_.options.idle_timeout);
      socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->read_header();
      });
      return;
    }
    read_header();
  }

  void read_header() {
    set_deadline(server_.options.header_timeout);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::body_limit) return fail(http::status::payload_too_large, BodyTooLargeMessage(server_.options.max_body_bytes));
    deadline_ = kNever;
    if (ec) {
      if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != net::error::eof &&
          ec != net::error::connection_reset && ec != net::error::operation_aborted && parser_->got_some()) {
        return fail(http::status::bad_request, "Bad Request");
      }
      return close();
    }
    bool ok = true;
    request_ = std::make_unique<Request>(to_request(parser_->get(), ok));
    if (!ok) return fail(http::status::bad_request, "Bad Request");
    writer_ = std::make_unique<Writer>(*this, parser_->get());
    scheduled_ = nullptr;
    request_->scheduler = this;
    try {
      server_.handler(*request_, *writer_);
    } catch (const std::exception& error) {
      handler_failed(error);
    }
    request_->scheduler = nullptr;
    if (!scheduled_) return respond();
    read_body();
  }

  void handler_failed(const std::exception& error) {
    // One failing request must not take the process down with it.
    logging::Server().Error("request handler failed", {Attr("error", error.what()), Attr("path", request_->path)});
    WriteError(*request_, *writer_, HTTPError{std::nullopt, {}});
  }

  // The route admitted the request: now, and only now, its body is read.
  void read_body() {
    if (parser_->is_done()) return run_handler();
    const std::size_t wanted = parser_->content_length().value_or(server_.options.max_body_bytes);
    if (!server_.reserve_body(wanted)) return fail(http::status::service_unavailable, "Service Unavailable");
    reserved_ = wanted;
    auto read = [self = shared_from_this()] {
      self->set_deadline(self->server_.options.body_timeout);
      http::async_read(self->socket_, self->buffer_, *self->parser_, [self](beast::error_code ec, std::size_t) {
        self->deadline_ = kNever;
        self->on_body(ec);
      });
    };
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, parser_->get().version()};
      out_ = to_wire(proceed, true);
      set_deadline(server_.options.write_timeout);
      net::async_write(socket_, net::buffer(out_), [self = shared_from_this(), read](beast::error_code ec, std::size_t) {
        self->deadline_ = kNever;
        if (ec) return self->close();
        read();
      });
      return;
    }
    read();
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return fail(http::status::payload_too_large, BodyTooLargeMessage(server_.options.max_body_bytes));
    if (ec) {
      if (ec == beast::error::timeout || ec == http::error::partial_message || ec == net::error::eof ||
          ec == net::error::connection_reset || ec == net::error::operation_aborted) {
        return close();
      }
      return fail(http::status::bad_request, "Bad Request");
    }
    request_->body = std::move(parser_->get().body());
    run_handler();
  }

  void run_handler() {
    auto job = [self = shared_from_this()] {
      try {
        if (Result error = self->scheduled_(*self->request_, *self->writer_)) {
          WriteError(*self->request_, *self->writer_, *error);
        }
      } catch (const std::exception& error) {
        self->handler_failed(error);
      }
      // The connection passes to another session on its own thread.
      if (self->writer_->Upgraded() || self->writer_->Detached()) {
        return net::post(self->socket_.get_executor(), [self] { self->respond(); });
      }
      self->answer();
    };
    // Without any worker thread (a thread limit at start) the I/O threads run handlers too.
    if (!server_.workers.Running()) return net::post(socket_.get_executor(), std::move(job));
    if (!server_.workers.Post(std::move(job))) fail(http::status::service_unavailable, "Service Unavailable");
  }

  // On the lane's thread, once the answer is complete.
  void respond() {
    if (auto websocket = writer_->Upgraded()) {
      lane_.connections.erase(this);
      server_.withdraw(id_);
      closed_ = true;
      websocket->TakeOver(std::move(socket_), parser_->release(), std::move(slot_));
      return;
    }
    if (auto stream = writer_->Detached()) {
      lane_.connections.erase(this);
      server_.withdraw(id_);
      closed_ = true;
      std::string head = writer_->StreamHead();
      end_request();
      stream->TakeOver(std::move(socket_), lane_, std::move(head), std::move(slot_));
      return;
    }
    answer();
  }

  // Sends the answer from the thread that completed it: nothing else touches the connection
  // until this ends, and most answers fit the socket's buffer, so the client has its answer
  // and the next read is waiting without a pass through another thread. What does not fit is
  // written by an asynchronous write, which also finishes on the lane's thread.
  void answer() {
    // A body left unread ends the connection: what follows it cannot be found.
    body_unread_ = !parser_->is_done();
    keep_alive_ = parser_->get().keep_alive() && !body_unread_ && !writer_->Failed() && !server_.stopping;
    out_ = writer_->Finish(keep_alive_);
    const ssize_t sent = ::send(descriptor_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (done < out_.size()) {
      set_deadline(server_.options.write_timeout);
      net::async_write(socket_, net::buffer(out_.data() + done, out_.size() - done),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->deadline_ = kNever;
                         self->answered(ec);
                       });
      return;
    }
    if (!keep_alive_) {
      return net::post(socket_.get_executor(), [self = shared_from_this()] { self->answered(beast::error_code{}); });
    }
    end_request();
    first_ = false;
    read_request();
  }

  void answered(beast::error_code ec) {
    end_request();
    if (ec) return close();
    if (!keep_alive_) return body_unread_ ? linger() : close();
    first_ = false;
    read_request();
  }

  void end_request() {
    writer_.reset();
    request_.reset();
    scheduled_ = nullptr;
    server_.release_body(std::exchange(reserved_, 0));
  }

  // An error answer from the server itself; the connection ends after it.
  void fail(http::status status, std::string_view message) {
    const unsigned version = parser_ ? parser_->get().version() : 11;
    out_ = error_response(status, version == 10 ? 10 : 11, message);
    const bool body_unread = parser_ && !parser_->is_done();
    set_deadline(server_.options.write_timeout);
    net::async_write(socket_, net::buffer(out_), [self = shared_from_this(), body_unread](beast::error_code ec, std::size_t) {
      self->deadline_ = kNever;
      self->end_request();
      if (ec || !body_unread) return self->close();
      self->linger();
    });
  }

  // Stops sending and discards what still arrives for a moment, so the peer reads the answer
  // instead of a reset caused by unread bytes.
  void linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    set_deadline(server_.options.linger_timeout);
    drain();
  }
  void drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kBufferLimit / 4), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // On the lane's thread.
  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_ = kNever;
    lane_.connections.erase(this);
    server_.withdraw(id_);
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    slot_.Release();
  }

  Server::Impl& server_;
  Lane& lane_;
  std::atomic<std::int64_t> deadline_{kNever};  // steady-clock ticks; set by whichever thread starts an operation
  // Touched on the lane's thread, or by the worker running this request's handler while the
  // lane's thread waits for it:
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<Request> request_;
  std::unique_ptr<Writer> writer_;
  Handler scheduled_;
  std::string out_;       // the answer being written
  std::string streamed_;  // the event-stream bytes being written
  std::size_t reserved_ = 0;
  bool keep_alive_ = false;
  bool body_unread_ = false;
  int descriptor_ = -1;  // the socket's, fixed from Begin until the session ends
  ConnectionSlot slot_;
  std::uint64_t id_ = 0;
  bool first_ = true;
  bool closed_ = false;
};

bool Writer::Flush() {
  if (failed_ || upgraded_ || stream_) return false;
  committed_ = true;
  std::string out;
  if (!streaming_) {
    http::response<http::empty_body> response{static_cast<http::status>(status_), request_.version()};
    copy_headers(response);
    response.chunked(true);
    // A stream's own "Connection" header stands (event streams name it); Beast would drop a
    // "keep-alive" token that HTTP/1.1 implies.
    if (!headers_.Has("Connection")) response.keep_alive(request_.keep_alive());
    out = to_wire(response, true);
    streaming_ = true;
  }
  if (!body_.empty() && request_.method() != http::verb::head) out += chunk(body_);
  body_.clear();
  failed_ = !session_.WriteFromWorker(std::move(out));
  return !failed_;
}

std::shared_ptr<EventStream> Writer::Stream() {
  // A handler run on an I/O thread has no session thread to hand over to later.
  if (streaming_ || upgraded_ || stream_ || on_io_thread) return nullptr;
  stream_ = NewEventStreamSession(session_.Owner(), session_.Executor());
  return stream_;
}

std::shared_ptr<WebSocket> Writer::Upgrade(const Request&, std::string& error) {
  if (committed_ || upgraded_ || stream_) {
    error = "response already begun";
    return nullptr;
  }
  if (!IsWebSocketUpgrade(request_)) {
    error = "the client is not using the websocket protocol";
    return nullptr;
  }
  upgraded_ = NewWebSocketSession(session_.Owner(), session_.Executor());
  return upgraded_;
}

}  // namespace

void StartHttpSession(Server::Impl& server, Lane& lane, tcp::socket socket, ConnectionSlot slot) {
  std::make_shared<HttpSession>(server, lane, std::move(socket), std::move(slot))->Begin();
}

}  // namespace zub::server
