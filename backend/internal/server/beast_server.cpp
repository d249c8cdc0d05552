// The console's only Beast translation unit: HTTP parsing and writing, chunked streaming and
// the websocket, behind the plain interfaces of http.hpp.
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/logging/logging.hpp"
#include "internal/server/server.hpp"

namespace zub::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using BeastRequest = http::request<http::string_body>;

struct Server::Impl {
  RequestHandler handler;
  ServerOptions options;
  net::io_context acceptor_context;
  tcp::acceptor acceptor{acceptor_context};
  std::atomic<bool> stopping{false};

  bool bind_and_listen(const tcp::endpoint& endpoint, boost::system::error_code& ec);

  // Open connections by socket descriptor, so Stop can end them; guarded by mutex. A
  // connection leaves the set before its descriptor is closed, so a reused number is
  // never shut down by mistake.
  std::mutex mutex;
  std::condition_variable idle;
  std::set<int> connections;
  std::size_t threads = 0;
};

namespace {

class WebSocketConnection final : public WebSocket {
 public:
  WebSocketConnection(std::shared_ptr<net::io_context> context, tcp::socket socket, const ServerOptions& options)
      : context_(std::move(context)),
        stream_(std::move(socket)),
        max_messages_(options.websocket_queue_messages),
        max_bytes_(options.websocket_queue_bytes) {}

  bool Accept(const BeastRequest& request, std::string& error) {
    beast::error_code ec;
    stream_.auto_fragment(false);  // one message, one frame
    stream_.accept(request, ec);
    if (ec) {
      error = ec.message();
      std::lock_guard lock(mutex_);
      closed_ = true;
      return false;
    }
    return true;
  }

  std::string Run(const std::function<void(int, std::string_view)>& on_frame) override {
    on_frame_ = &on_frame;
    read_next();
    context_->restart();
    context_->run();
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    return end_reason_.empty() ? std::string("connection closed") : end_reason_;
  }

  bool Send(std::string text) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (queue_.size() >= max_messages_ || queued_bytes_ + text.size() > max_bytes_) return false;
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      net::post(*context_, [this] { write_next(); });
    }
    return true;
  }

  void Close() override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    net::post(*context_, [this] { end("closed by server"); });
  }

 private:
  void read_next() {
    stream_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        end(ec.message());
        return;
      }
      const auto data = buffer_.cdata();
      (*on_frame_)(stream_.got_text() ? 1 : 2,
                   std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer_.consume(buffer_.size());
      read_next();
    });
  }

  void write_next() {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || ended_) {
        writing_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= current_.size();
    }
    stream_.text(true);
    stream_.async_write(net::buffer(current_), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        end(ec.message());
        return;
      }
      write_next();
    });
  }

  // Runs on the connection's own context: shutting the socket down ends the pending read
  // and write, so Run returns.
  void end(const std::string& reason) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      closed_ = true;
      if (end_reason_.empty()) end_reason_ = reason;
    }
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
  }

  std::shared_ptr<net::io_context> context_;  // declared first: outlives the stream
  websocket::stream<tcp::socket> stream_;
  beast::flat_buffer buffer_;
  const std::function<void(int, std::string_view)>* on_frame_ = nullptr;
  std::string current_;  // the frame being written; touched only on the context's thread
  const std::size_t max_messages_;
  const std::size_t max_bytes_;

  std::mutex mutex_;  // guards the fields below
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool ended_ = false;
  std::string end_reason_;
};

class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<net::io_context> context, tcp::socket& socket, const BeastRequest& request,
         const ServerOptions& options)
      : context_(std::move(context)), socket_(socket), request_(request), options_(options) {}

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

  bool Flush() override {
    if (failed_ || hijacked_) return false;
    committed_ = true;
    beast::error_code ec;
    if (!streaming_) {
      http::response<http::empty_body> response{static_cast<http::status>(status_), request_.version()};
      copy_headers(response);
      response.chunked(true);
      response.keep_alive(request_.keep_alive());
      http::response_serializer<http::empty_body> serializer{response};
      http::write_header(socket_, serializer, ec);
      streaming_ = true;
    }
    if (!ec && !body_.empty() && request_.method() != http::verb::head) {
      net::write(socket_, http::make_chunk(net::buffer(body_)), ec);
    }
    body_.clear();
    failed_ = static_cast<bool>(ec);
    return !failed_;
  }

  std::shared_ptr<WebSocket> Upgrade(const Request&, std::string& error) override {
    if (committed_ || hijacked_) {
      error = "response already begun";
      return nullptr;
    }
    if (!websocket::is_upgrade(request_)) {
      error = "the client is not using the websocket protocol";
      return nullptr;
    }
    hijacked_ = true;
    auto connection = std::make_shared<WebSocketConnection>(context_, std::move(socket_), options_);
    if (!connection->Accept(request_, error)) return nullptr;
    return connection;
  }

  // Completes the response; false when the connection must not be reused.
  bool Finish() {
    if (hijacked_) return false;
    beast::error_code ec;
    if (streaming_) {
      if (!Flush()) return false;
      net::write(socket_, http::make_chunk_last(), ec);
      return !ec && request_.keep_alive();
    }
    const bool head = request_.method() == http::verb::head;
    if (head || status_ == 204 || status_ == 304 || status_ < 200) {
      http::response<http::empty_body> response{static_cast<http::status>(status_), request_.version()};
      copy_headers(response);
      if (!head) response.content_length(boost::none);
      response.keep_alive(request_.keep_alive());
      http::response_serializer<http::empty_body> serializer{response};
      http::write_header(socket_, serializer, ec);
    } else {
      http::response<http::string_body> response{static_cast<http::status>(status_), request_.version()};
      copy_headers(response);
      response.body() = std::move(body_);
      response.prepare_payload();
      response.keep_alive(request_.keep_alive());
      http::write(socket_, response, ec);
    }
    return !ec && request_.keep_alive();
  }

 private:
  template <class Message>
  void copy_headers(Message& message) const {
    for (const auto& [name, value] : headers_.All()) message.insert(name, value);
  }

  std::shared_ptr<net::io_context> context_;
  tcp::socket& socket_;
  const BeastRequest& request_;
  const ServerOptions& options_;
  Headers headers_;
  std::string body_;
  int status_ = 200;
  bool committed_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
};

void write_plain_error(tcp::socket& socket, http::status status, unsigned version, std::string_view message) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "application/json");
  response.body() = ErrorBody(message);
  response.prepare_payload();
  response.keep_alive(false);
  beast::error_code ignored;
  http::write(socket, response, ignored);
}

Request to_request(const BeastRequest& message, bool& ok) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::size_t question = request.target.find('?');
  request.raw_path = request.target.substr(0, question);
  request.path = PercentDecode(request.raw_path, false, ok);
  if (question != std::string::npos) request.raw_query = request.target.substr(question + 1);
  for (const auto& field : message) request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  request.body = message.body();
  ok = ok && request.path.starts_with('/');
  return request;
}

void serve_connection(const std::shared_ptr<Server::Impl>& impl, const std::shared_ptr<net::io_context>& context,
                      tcp::socket& socket) {
  beast::flat_buffer buffer;
  while (!impl->stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(impl->options.max_body_bytes);
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (!ec && parser.get()[http::field::expect] == "100-continue") {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      http::write(socket, proceed, ec);
    }
    if (!ec && !parser.is_done()) http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      write_plain_error(socket, http::status::payload_too_large, 11, "Request Entity Too Large");
      return;
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset) return;
    if (ec) {
      if (buffer.size() > 0 || parser.got_some()) write_plain_error(socket, http::status::bad_request, 11, "Bad Request");
      return;
    }
    const BeastRequest& message = parser.get();
    bool ok = true;
    Request request = to_request(message, ok);
    if (!ok) {
      write_plain_error(socket, http::status::bad_request, message.version(), "Bad Request");
      return;
    }
    Writer writer(context, socket, message, impl->options);
    try {
      impl->handler(request, writer);
    } catch (const std::exception& error) {
      // One failing request must not take the process down with it.
      logging::Server().Error("request handler failed", {{"error", error.what()}, {"path", request.path}});
      WriteError(request, writer, HTTPError{std::nullopt, {}});
    }
    if (!writer.Finish()) return;
  }
}

}  // namespace

Server::Server(RequestHandler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
}

Server::~Server() { Stop(); }

bool Server::Impl::bind_and_listen(const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

std::optional<std::string> Server::Listen(const std::string& host, const std::string& port) {
  beast::error_code ec;
  unsigned port_number = 0;
  const auto [end, parse_error] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || parse_error != std::errc{} || end != port.data() + port.size() || port_number > 65535) {
    return "listen tcp " + host + ":" + port + ": unknown port";
  }
  // No host means every interface: IPv6 and IPv4 on one socket, or IPv4 alone where the
  // machine has no IPv6.
  if (host.empty()) {
    if (!impl_->bind_and_listen(tcp::endpoint(net::ip::address_v6::any(), static_cast<std::uint16_t>(port_number)), ec)) {
      if (ec != net::error::address_family_not_supported && ec != boost::system::errc::address_not_available) {
        return "listen tcp :" + port + ": " + ec.message();
      }
      if (!impl_->bind_and_listen(tcp::endpoint(net::ip::address_v4::any(), static_cast<std::uint16_t>(port_number)), ec)) {
        return "listen tcp :" + port + ": " + ec.message();
      }
    }
    return std::nullopt;
  }
  const auto address = net::ip::make_address(host, ec);
  if (ec) return "listen tcp " + host + ":" + port + ": " + ec.message();
  if (!impl_->bind_and_listen(tcp::endpoint(address, static_cast<std::uint16_t>(port_number)), ec)) {
    return "listen tcp " + host + ":" + port + ": " + ec.message();
  }
  return std::nullopt;
}

std::uint16_t Server::Port() const {
  beast::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::optional<std::string> Server::Serve() {
  const std::shared_ptr<Impl> impl = impl_;
  while (true) {
    auto context = std::make_shared<net::io_context>(1);
    tcp::socket socket(*context);
    beast::error_code ec;
    impl->acceptor.accept(socket, ec);
    if (impl->stopping) return std::nullopt;
    if (ec) {
      if (ec == net::error::connection_aborted || ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
        // Transient: the peer gave up before accept, or descriptors ran short for a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return "accept: " + ec.message();
    }
    socket.set_option(tcp::no_delay(true), ec);
    const int descriptor = socket.native_handle();
    {
      std::lock_guard lock(impl->mutex);
      impl->connections.insert(descriptor);
      ++impl->threads;
    }
    std::thread([impl, context, socket = std::move(socket), descriptor]() mutable {
      serve_connection(impl, context, socket);
      {
        std::lock_guard lock(impl->mutex);
        impl->connections.erase(descriptor);
      }
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      std::lock_guard lock(impl->mutex);
      if (--impl->threads == 0) impl->idle.notify_all();
    }).detach();
  }
}

void Server::Stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  std::unique_lock lock(impl_->mutex);
  for (int descriptor : impl_->connections) ::shutdown(descriptor, SHUT_RDWR);
  impl_->idle.wait(lock, [&] { return impl_->threads == 0; });
}

}  // namespace zub::server
