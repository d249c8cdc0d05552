// The console's only Beast translation unit: HTTP parsing and writing, chunked streaming and
// the websocket, behind the plain interfaces of http.hpp.
//
// Threads: a fixed pool of I/O threads, each running its own I/O context; a connection lives on
// one of them, so its operations never run concurrently. Route handlers run on a separate bounded pool of workers, one request per connection
// at a time, so a connection's requests are answered in order and a handler that blocks never
// holds an I/O thread.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "internal/logging/logging.hpp"
#include "internal/server/server.hpp"

namespace zub::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using BeastRequest = http::request<http::string_body>;
using logging::Attr;

namespace {

// Something the server can end when it stops: a connection, from any thread.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Abort() = 0;
};

// Handlers that may block run here. The queue is bounded: a request that cannot be queued is
// answered 503 rather than held in memory without limit.
class WorkerPool {
 public:
  // Starts up to `count` threads and returns how many started: a thread limit is survived.
  std::size_t Start(std::size_t count, std::size_t max_queued) {
    max_queued_ = max_queued;
    for (std::size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error& error) {
        logging::Server().Warn("could not start a worker thread", {Attr("error", error.what()),
                                                                   Attr("started", static_cast<std::int64_t>(i))});
        break;
      }
    }
    return threads_.size();
  }
  bool Running() const { return !threads_.empty(); }

  bool Post(std::function<void()> job) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || jobs_.size() >= max_queued_) return false;
      jobs_.push_back(std::move(job));
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      wake = jobs_.size() > spinning_.load();
    }
    if (wake) ready_.notify_one();
    return true;
  }

  // Runs what is queued, then joins.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  // A worker that runs out of jobs looks for the next one for a moment before it sleeps: a
  // request handed over then starts at once, where waking a sleeping thread on a busy machine
  // can take longer than the request itself. Few workers look at a time, bounding the cost.
  static constexpr std::size_t kMaxSpinning = 2;
  static constexpr std::chrono::microseconds kSpin{200};

  bool take_spinning(std::function<void()>& job) {
    if (spinning_.fetch_add(1) >= kMaxSpinning) {
      --spinning_;
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + kSpin;
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < until) {
      if (queued_.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lock(mutex_);
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
          queued_.store(jobs_.size(), std::memory_order_relaxed);
          taken = true;
        }
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    --spinning_;  // before sleeping, the queue is looked at again under the lock
    return taken;
  }

  void work() {
    while (true) {
      std::function<void()> job;
      if (!take_spinning(job)) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.store(jobs_.size(), std::memory_order_relaxed);
      }
      job();  // jobs catch their own failures
    }
  }

  std::vector<std::thread> threads_;  // touched only by Start and Stop
  std::size_t max_queued_ = 0;
  std::atomic<std::size_t> spinning_{0};
  std::atomic<std::size_t> queued_{0};  // jobs_.size() for the spinning workers' look
  std::mutex mutex_;  // guards the fields below
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
};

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

std::string chunk(std::string_view data) {
  char size[20];
  const auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
  std::string out(size, end);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";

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

// Set on the threads that run the I/O context.
thread_local bool on_io_thread = false;

// Logs a failure that can repeat at the rate of an attack at most once a second.
class RateLimitedLog {
 public:
  void Warn(std::string_view message, const std::string& error) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_.load();
    if (now - last < std::chrono::steady_clock::duration(std::chrono::seconds(1)).count()) return;
    if (!last_.compare_exchange_strong(last, now)) return;
    logging::Server().Warn(message, {Attr("error", error)});
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{std::numeric_limits<std::chrono::steady_clock::rep>::min() / 2};
};

}  // namespace

namespace {

// A connection whose deadline its I/O thread checks.
class Deadlined {
 public:
  virtual ~Deadlined() = default;
  virtual void CheckDeadline(std::int64_t now) = 0;
};

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

}  // namespace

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
  std::size_t next_context = 0;

  Impl() {
    lanes.push_back(std::make_unique<Lane>());
    acceptor.emplace(lanes.front()->context);
    accept_retry.emplace(lanes.front()->context);
  }
  ~Impl() {
    accept_retry.reset();
    acceptor.reset();
    work.clear();
    // Connections still queued in a context end with it, while the rest of the server exists.
    while (!lanes.empty()) lanes.pop_back();
  }

  bool bind_and_listen(const tcp::endpoint& endpoint, boost::system::error_code& ec);
  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket, Lane& lane);
  void admit(tcp::socket socket, Lane& lane);
  bool shed_one_connection();

  bool reserve_body(std::size_t bytes) {
    std::size_t current = body_memory.load();
    do {
      if (bytes > options.max_body_memory_bytes - std::min(current, options.max_body_memory_bytes)) return false;
    } while (!body_memory.compare_exchange_weak(current, current + bytes));
    return true;
  }
  void release_body(std::size_t bytes) { body_memory -= bytes; }

  std::uint64_t enroll(const std::shared_ptr<Closable>& session) {
    std::lock_guard lock(mutex);
    sessions.emplace(++next_session, session);
    return next_session;
  }
  void withdraw(std::uint64_t id) {
    std::lock_guard lock(mutex);
    sessions.erase(id);
  }
};

namespace {

// One held connection, counted against the limit from accept until its socket is closed.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(Server::Impl* server) : server_(server) {}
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
  void Release() {
    if (server_ == nullptr) return;
    std::lock_guard lock(server_->mutex);
    if (--server_->connections == 0) server_->idle.notify_all();
    server_ = nullptr;
  }

 private:
  Server::Impl* server_ = nullptr;
};

class WebSocketSession final : public WebSocket, public Closable, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(Server::Impl& server, net::any_io_executor executor)
      : server_(server),
        executor_(std::move(executor)),
        max_messages_(server.options.websocket_queue_messages),
        max_bytes_(server.options.websocket_queue_bytes) {}

  void Start(std::function<void(int, std::string_view)> on_frame, std::function<void(const std::string&)> on_end) override {
    std::lock_guard lock(mutex_);
    on_frame_ = std::move(on_frame);
    on_end_ = std::move(on_end);
  }

  bool Send(std::string text) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (queue_.size() >= max_messages_ || queued_bytes_ + text.size() > max_bytes_) return false;
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    if (accepted_ && !writing_) {
      writing_ = true;
      net::post(executor_, [self = shared_from_this()] { self->write_next(); });
    }
    return true;
  }

  void Close() override { end_soon("closed by server"); }
  void Abort() override { end_soon("server stopped"); }

  // On the connection's thread, after the upgrading handler returned: the connection's stream
  // and its place among the held connections pass to the websocket.
  void TakeOver(tcp::socket socket, BeastRequest request, ConnectionSlot slot) {
    slot_ = std::move(slot);
    stream_.emplace(std::move(socket));
    request_ = std::move(request);
    id_ = server_.enroll(shared_from_this());
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        end(end_reason_.empty() ? "closed by server" : end_reason_);
        return;
      }
    }
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = server_.options.header_timeout;
    timeout.idle_timeout = server_.options.websocket_idle_timeout;
    timeout.keep_alive_pings = true;
    stream_->set_option(timeout);
    stream_->auto_fragment(false);  // one message, one frame
    stream_->async_accept(request_, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

 private:
  void end_soon(std::string reason) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      end_reason_ = reason;
    }
    net::post(executor_, [self = shared_from_this(), reason = std::move(reason)] { self->end(reason); });
  }

  void on_accept(beast::error_code ec) {
    if (ec) {
      end(ec.message());
      return;
    }
    request_ = {};
    bool write = false;
    {
      std::lock_guard lock(mutex_);
      accepted_ = true;
      if (!queue_.empty() && !writing_) write = writing_ = true;
    }
    read_next();
    if (write) write_next();
  }

  void read_next() {
    stream_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->end(ec.message());
        return;
      }
      std::function<void(int, std::string_view)> on_frame;
      {
        std::lock_guard lock(self->mutex_);
        if (self->ended_) return;
        on_frame = self->on_frame_;
      }
      const auto data = self->buffer_.cdata();
      if (on_frame) {
        try {
          on_frame(self->stream_->got_text() ? 1 : 2, std::string_view(static_cast<const char*>(data.data()), data.size()));
        } catch (const std::exception& error) {
          logging::Server().Error("websocket frame handler failed", {Attr("error", error.what())});
        }
      }
      self->buffer_.consume(self->buffer_.size());
      self->read_next();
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
    stream_->text(true);
    stream_->async_write(net::buffer(current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->end(ec.message());
        return;
      }
      self->write_next();
    });
  }

  // On the connection's thread: closes the socket (pending operations end with an error) and tells the
  // owner once.
  void end(const std::string& reason) {
    std::function<void(const std::string&)> on_end;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      on_end = std::move(on_end_);
      on_frame_ = nullptr;
    }
    if (stream_) {
      server_.withdraw(id_);
      beast::error_code ignored;
      beast::get_lowest_layer(*stream_).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*stream_).close(ignored);
    }
    slot_.Release();
    if (on_end) {
      try {
        on_end(reason);
      } catch (const std::exception& error) {
        logging::Server().Error("websocket end handler failed", {Attr("error", error.what())});
      }
    }
  }

  Server::Impl& server_;
  net::any_io_executor executor_;
  const std::size_t max_messages_;
  const std::size_t max_bytes_;
  // Touched only on the connection's thread:
  std::optional<websocket::stream<tcp::socket>> stream_;
  BeastRequest request_;
  ConnectionSlot slot_;
  std::uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::string current_;  // the frame being written

  std::mutex mutex_;  // guards the fields below
  std::function<void(int, std::string_view)> on_frame_;
  std::function<void(const std::string&)> on_end_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool accepted_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool ended_ = false;
  std::string end_reason_;
};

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
  std::stop_token ClientGone() const override;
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
  // The connection is watched for its peer leaving; it closes when the handler returns.
  bool Watched() const { return watching_; }
  bool Failed() const { return failed_; }
  std::shared_ptr<WebSocketSession> Upgraded() const { return upgraded_; }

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
  std::shared_ptr<WebSocketSession> upgraded_;
  // Touched only by the thread running the handler.
  std::stop_source gone_;
  mutable bool watch_wanted_ = false;
  mutable bool watching_ = false;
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

  // From the handler's worker, once the response streams: reads the connection until the peer
  // closes it or it fails, then stops `gone`. What the peer sends meanwhile is discarded, and
  // the connection closes after the response, so no request after it is lost unanswered.
  void WatchPeer(std::stop_source gone) {
    net::post(socket_.get_executor(), [self = shared_from_this(), gone = std::move(gone)]() mutable {
      self->watching_ = true;
      if (self->closed_) {
        gone.request_stop();
        return;
      }
      self->watch_read(std::move(gone));
    });
  }

  net::any_io_executor Executor() { return socket_.get_executor(); }
  Server::Impl& Owner() { return server_; }
  const BeastRequest& Message() const { return parser_->get(); }

 private:
  static constexpr std::size_t kBufferLimit = 64 * 1024;

  void watch_read(std::stop_source gone) {
    socket_.async_read_some(net::buffer(watch_buffer_),
                            [self = shared_from_this(), gone = std::move(gone)](beast::error_code ec, std::size_t) mutable {
                              if (ec) {
                                gone.request_stop();
                                return;
                              }
                              self->watch_read(std::move(gone));
                            });
  }

  void set_deadline(std::chrono::milliseconds timeout) {
    deadline_ = now_ticks() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout).count();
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
      // its first byte.
      set_deadline(server_.options.idle_timeout);
      socket_.async_read_some(buffer_.prepare(kBufferLimit / 4),
                              [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                if (ec) return self->close();
                                self->buffer_.commit(bytes);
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
    if (ec == http::error::body_limit) return fail(http::status::payload_too_large, "Request Entity Too Large");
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
    if (ec == http::error::body_limit) return fail(http::status::payload_too_large, "Request Entity Too Large");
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
      // A watched connection has a read pending on its thread: the answer is written there too.
      if (self->writer_->Upgraded() || self->writer_->Watched()) {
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
    answer();
  }

  // Sends the answer from the thread that completed it: nothing else touches the connection
  // until this ends, and most answers fit the socket's buffer, so the client has its answer
  // and the next read is waiting without a pass through another thread. What does not fit is
  // written by an asynchronous write, which also finishes on the lane's thread.
  void answer() {
    // A body left unread ends the connection: what follows it cannot be found.
    body_unread_ = !parser_->is_done();
    keep_alive_ = parser_->get().keep_alive() && !body_unread_ && !writer_->Failed() && !server_.stopping && !watching_;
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
    if (!keep_alive_) return body_unread_ && !watching_ ? linger() : close();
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
  bool watching_ = false;  // a streamed response's peer is watched; on the lane's thread
  std::array<char, 512> watch_buffer_{};
};

bool Writer::Flush() {
  if (failed_ || upgraded_) return false;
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
  if (failed_) gone_.request_stop();
  if (watch_wanted_ && !watching_ && !failed_) {
    watching_ = true;
    session_.WatchPeer(gone_);
  }
  return !failed_;
}

std::stop_token Writer::ClientGone() const {
  if (!watch_wanted_) {
    watch_wanted_ = true;
    if (streaming_ && !failed_ && !watching_) {
      watching_ = true;
      session_.WatchPeer(gone_);
    }
  }
  return gone_.get_token();
}

std::shared_ptr<WebSocket> Writer::Upgrade(const Request&, std::string& error) {
  if (committed_ || upgraded_) {
    error = "response already begun";
    return nullptr;
  }
  if (!websocket::is_upgrade(request_)) {
    error = "the client is not using the websocket protocol";
    return nullptr;
  }
  upgraded_ = std::make_shared<WebSocketSession>(session_.Owner(), session_.Executor());
  return upgraded_;
}

}  // namespace

void Server::Impl::accept() {
  try {
    // Connections go round the lanes, each of which has a thread; lanes is fixed while serving.
    Lane& lane = *lanes[next_context++ % lanes.size()];
    acceptor->async_accept(lane.context.get_executor(), [this, &lane](beast::error_code ec, tcp::socket socket) {
      on_accept(ec, std::move(socket), lane);
    });
  } catch (const std::exception& error) {
    logging::Server().Error("could not accept connections", {Attr("error", error.what())});
    accept_retry->expires_after(std::chrono::milliseconds(50));
    accept_retry->async_wait([this](beast::error_code ec) {
      if (!ec && !stopping) accept();
    });
  }
}

void Server::Impl::on_accept(beast::error_code ec, tcp::socket socket, Lane& lane) {
  if (stopping) return;
  bool accept_now = true;
  try {
    if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
      accept_log.Warn("accept: out of descriptors; connection refused", ec.message());
      accept_now = shed_one_connection();
    } else if (ec) {
      if (ec != net::error::connection_aborted) accept_log.Warn("accept failed", ec.message());
      accept_now = ec == net::error::connection_aborted || ec == net::error::connection_reset;
    } else {
      admit(std::move(socket), lane);
    }
  } catch (const std::exception& error) {
    logging::Server().Error("could not start a connection", {Attr("error", error.what())});
  }
  if (accept_now) return accept();
  // Whatever failed may pass; try again shortly instead of spinning on it.
  accept_retry->expires_after(std::chrono::milliseconds(20));
  accept_retry->async_wait([this](beast::error_code wait_error) {
    if (wait_error || stopping) return;
    if (spare_descriptor < 0) spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    accept();
  });
}

void Server::Impl::admit(tcp::socket socket, Lane& lane) {
  ConnectionSlot slot;
  {
    std::lock_guard lock(mutex);
    if (connections < max_connections) {
      ++connections;
      slot = ConnectionSlot(this);
    }
  }
  beast::error_code ignored;
  if (!slot.Held()) {
    accept_log.Warn("connection refused", "too many connections");
    socket.close(ignored);
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<HttpSession>(*this, lane, std::move(socket), std::move(slot))->Begin();
}

// Out of descriptors, the oldest waiting connection would sit in the backlog until its peer
// gives up: the spare descriptor makes room to accept it and close it at once. False when
// there is no spare to give.
bool Server::Impl::shed_one_connection() {
  if (spare_descriptor < 0) return false;
  ::close(spare_descriptor);
  const int refused = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (refused >= 0) ::close(refused);
  spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

Server::Server(RequestHandler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
}

Server::~Server() { Stop(); }

bool Server::Impl::bind_and_listen(const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  acceptor->open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor->set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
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
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

namespace {

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// What the descriptor limit leaves for connections: one descriptor each, and 64 kept for the
// database, logs and outgoing calls.
std::size_t connections_allowed_by_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  return descriptors > 128 ? descriptors - 64 : std::max<std::size_t>(1, descriptors / 2);
}

// Checks the deadlines of a lane's connections every `interval`.
void sweep(Lane& lane, std::chrono::milliseconds interval) {
  lane.sweep.expires_after(interval);
  lane.sweep.async_wait([&lane, interval](beast::error_code ec) {
    if (ec) return;
    const std::int64_t now = now_ticks();
    for (const auto& [address, connection] : lane.connections) {
      if (const auto held = connection.lock()) held->CheckDeadline(now);
    }
    sweep(lane, interval);
  });
}

// Runs the context until it is stopped: a failure escaping a handler is logged, not fatal.
void run_context(net::io_context& context) {
  on_io_thread = true;
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& error) {
      logging::Server().Error("connection handler failed", {Attr("error", error.what())});
    }
  }
}

}  // namespace

std::optional<std::string> Server::Serve() {
  const std::shared_ptr<Impl> impl = impl_;
  const ServerOptions& options = impl->options;
  impl->max_connections = options.max_connections > 0 ? options.max_connections : connections_allowed_by_descriptors();
  impl->spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const std::size_t workers = options.worker_threads > 0 ? options.worker_threads : std::max<std::size_t>(8, 2 * hardware_threads());
  if (impl->workers.Start(workers, options.max_queued_requests) == 0) {
    logging::Server().Warn("no worker thread could start; handlers run on the I/O threads");
  }

  const std::size_t io_threads = options.io_threads > 0 ? options.io_threads : hardware_threads();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->stopping) return std::nullopt;
    impl->work.emplace_back(impl->lanes.front()->context.get_executor());
    for (std::size_t i = 1; i < io_threads; ++i) {
      auto lane = std::make_unique<Lane>();
      impl->work.emplace_back(lane->context.get_executor());
      try {
        threads.emplace_back([impl, context = &lane->context] { run_context(*context); });
      } catch (const std::system_error& error) {
        impl->work.pop_back();
        logging::Server().Warn("could not start an I/O thread", {Attr("error", error.what()),
                                                                 Attr("started", static_cast<std::int64_t>(i))});
        break;
      }
      impl->lanes.push_back(std::move(lane));
    }
  }
  // Deadlines are checked at a quarter of the shortest timeout: a slow peer is cut at most a
  // quarter late.
  const auto interval = std::clamp(std::min({options.header_timeout, options.body_timeout, options.idle_timeout,
                                             options.write_timeout, options.linger_timeout}) / 4,
                                   std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  for (const auto& lane : impl->lanes) net::post(lane->context, [lane = lane.get(), interval] { sweep(*lane, interval); });
  net::post(impl->lanes.front()->context, [impl] { impl->accept(); });
  run_context(impl->lanes.front()->context);
  for (std::thread& thread : threads) thread.join();
  impl->workers.Stop();
  if (impl->spare_descriptor >= 0) ::close(std::exchange(impl->spare_descriptor, -1));
  return std::nullopt;
}

void Server::Stop() {
  const std::shared_ptr<Impl> impl = impl_;
  if (impl->stopping.exchange(true)) return;
  net::post(impl->lanes.front()->context, [impl] {
    beast::error_code ignored;
    impl->acceptor->close(ignored);
    impl->accept_retry->cancel();
  });
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard lock(impl->mutex);
    for (const auto& [id, session] : impl->sessions) {
      if (auto held = session.lock()) open.push_back(std::move(held));
    }
  }
  for (const auto& session : open) session->Abort();
  open.clear();
  std::unique_lock lock(impl->mutex);
  impl->idle.wait(lock, [&] { return impl->connections == 0; });
  impl->work.clear();
  for (const auto& lane : impl->lanes) lane->context.stop();
}

}  // namespace zub::server
