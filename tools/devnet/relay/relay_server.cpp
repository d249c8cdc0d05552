/*
 * Accepts TCP connections on a loopback address, runs the optional TLS handshake and the websocket
 * handshake, and moves binary frames between the sockets and a RelayHub, which decides how to
 * answer them. The acceptor works on one strand and gives each new socket a strand of its own. A
 * session passes incoming frames straight to the hub, and what the hub sends comes back through
 * deliver(), which posts to the session's strand. Pending handlers hold the shared pointers that
 * keep a session alive. stop() joins the threads before it tears the rest down, so teardown needs
 * no posting.
 */
#include "relay_server.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_hub.hpp"
#include "time/ntp.hpp"

namespace vumo::devnet {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using relay::Frame;

// Far above any event the SDK sends; a larger frame ends the connection.
constexpr std::size_t kMaxFrameSize = 16 * 1024 * 1024;
// Bounds the TLS handshake; a plaintext connection clears this timer at once in accept().
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// Lets Impl drive plaintext and TLS sessions alike. Peers taken from the server's hub can be cast
// back to it because open_session() attaches nothing but sessions.
class Connection : public relay::Peer {
 public:
  virtual void start() = 0;
  virtual void close_with(std::uint16_t code) = 0;
  virtual void drop() = 0;
  // Before start(): close with this code once the websocket handshake is done.
  virtual void close_when_open(std::uint16_t code) = 0;
};

// One websocket connection. Every member is touched only on the connection's strand (the
// executor of its socket), so none needs a lock; the hub reaches it by posting.
template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream&& stream, relay::RelayHub& hub) : websocket_(std::move(stream)), hub_(hub) {}
  template <class Socket>
  Session(Socket&& socket, ssl::context& tls, relay::RelayHub& hub) : websocket_(std::move(socket), tls), hub_(hub) {}

  // Cannot move into the constructor: weak_from_this() is empty until a shared_ptr owns the
  // session. The hub is handed a weak reference, so it is the pending handlers that hold the
  // session.
  void attach() { id_ = hub_.attach(this->weak_from_this()); }

  // Called on the acceptor's strand, so the handshake is moved over to the connection's own.
  void start() override {
    net::dispatch(websocket_.get_executor(), [self = this->shared_from_this()] { self->handshake(); });
  }

  // Callable from any thread. The strand runs posted handlers in order, so frames delivered one
  // after another are queued in that order.
  void deliver(Frame frame) override {
    net::post(websocket_.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
      // Frames that come before the websocket is open or after closing has begun are discarded,
      // not queued.
      if (!self->open_ || self->closing_) return;
      self->queue_.push_back(std::move(frame));
      if (!self->writing_) self->write_next();
    });
  }

  void close_with(std::uint16_t code) override {
    net::post(websocket_.get_executor(), [self = this->shared_from_this(), code] {
      // A client may already see its handshake done while ours is still completing: the close
      // frame then follows the handshake rather than turning into a drop.
      if (!self->open_) {
        // The accept handler picks this up; a later call replaces an earlier code.
        self->close_after_accept_ = code;
        return;
      }
      self->start_close(code);
    });
  }

  void drop() override {
    net::post(websocket_.get_executor(), [self = this->shared_from_this()] { self->drop_now(); });
  }

  void close_when_open(std::uint16_t code) override { close_after_accept_ = code; }

 private:
  void handshake() {
    beast::get_lowest_layer(websocket_).expires_after(kHandshakeTimeout);
    // With TLS the websocket handshake has to wait for the TLS one; a plain stream goes straight
    // to it.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      websocket_.next_layer().async_handshake(ssl::stream_base::server,
                                              [self = this->shared_from_this()](beast::error_code error) {
                                                if (error) return self->finish();
                                                self->accept();
                                              });
    } else {
      accept();
    }
  }

  void accept() {
    // The websocket layer keeps its own handshake and idle timers from here on.
    beast::get_lowest_layer(websocket_).expires_never();
    websocket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    websocket_.read_message_max(kMaxFrameSize);
    // Outgoing messages are marked binary, the same kind read_next() passes to the hub.
    websocket_.binary(true);
    websocket_.async_accept([self = this->shared_from_this()](beast::error_code error) {
      if (error) return self->finish();
      self->open_ = true;
      // The read below starts even when a close was just begun: it is the failing read that later
      // calls finish() and detaches the session.
      if (self->close_after_accept_) self->start_close(*self->close_after_accept_);
      self->read_next();
    });
  }

  // Keeps exactly one read pending and starts the next after the hub has handled the frame. A read
  // error, including a completed close or a frame over kMaxFrameSize, ends the session here.
  void read_next() {
    websocket_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->finish();
      if (self->websocket_.got_binary()) {
        // A flat_buffer keeps the message in one contiguous block, so a single span covers it. The
        // span points into buffer_ and is valid until the consume() below.
        const auto data = self->buffer_.cdata();
        self->hub_.handle_frame(self->id_, {static_cast<const std::uint8_t*>(data.data()), data.size()});
      } else {
        self->hub_.refuse_frame(self->id_);
      }
      // async_read appends to the buffer; without this the next frame would arrive glued to the
      // last one.
      self->buffer_.consume(self->buffer_.size());
      self->read_next();
    });
  }

  // A websocket stream allows one write at a time, which `writing_` enforces. With A, B and C
  // delivered in a row, A starts the write, B and C wait in the queue, and each completion pops
  // the front and starts the next. Call it with a non-empty queue and no write running.
  void write_next() {
    writing_ = true;
    websocket_.async_write(net::buffer(*queue_.front()), [self = this->shared_from_this()](beast::error_code error,
                                                                                          std::size_t) {
      self->writing_ = false;
      if (error) {
        self->queue_.clear();
        return;  // the pending read sees the broken connection and ends the session
      }
      if (!self->queue_.empty()) self->queue_.pop_front();
      // Once closing has begun no further data frame may follow, so the chain of writes ends here.
      if (!self->queue_.empty() && !self->closing_) self->write_next();
    });
  }

  // The first close wins; later calls return at once. Queued frames are given up, but a frame
  // already being written is finished first, and the close frame follows it.
  void start_close(std::uint16_t code) {
    if (closing_) return;
    closing_ = true;
    discard_queued();
    // Nothing is left to do on completion: the pending read fails once the connection is closed
    // and calls finish(). The captured `self` keeps the stream alive until then.
    websocket_.async_close(websocket::close_reason(code), [self = this->shared_from_this()](beast::error_code) {});
  }

  // The frame being written stays alive until its write completes.
  void discard_queued() {
    if (writing_) {
      queue_.erase(std::next(queue_.begin()), queue_.end());
    } else {
      queue_.clear();
    }
  }

  // Cuts the TCP stream without a close frame. It does not detach the session itself: the pending
  // operation fails on the closed socket and its handler calls finish(). Errors are ignored
  // because the client may have gone already.
  void drop_now() {
    closing_ = true;
    discard_queued();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(websocket_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Detaches from the hub once. The handlers that call it start nothing further, so the session is
  // destroyed when the last handler lets go of it.
  void finish() {
    if (finished_) return;
    finished_ = true;
    hub_.detach(id_);
  }

  websocket::stream<Stream> websocket_;
  relay::RelayHub& hub_;
  std::uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::deque<Frame> queue_;  // front is being written while `writing_`
  bool writing_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool finished_ = false;
  std::optional<std::uint16_t> close_after_accept_;
};

// The clock used when the options give none.
std::int64_t host_clock() { return core::time::ntp::unix_seconds(core::time::ntp::system_now()); }

}  // namespace

struct RelayServer::Impl {
  // `options` is declared before `hub`, so it is already filled when the hub's clock is chosen
  // from it; `given` has been moved from by then.
  explicit Impl(RelayOptions given)
      : options(std::move(given)), hub(options.now ? options.now : std::function<std::int64_t()>(host_clock)) {}

  // Opens the acceptor on bound_port and begins accepting. The caller holds port_mutex, and
  // failures are thrown. reuse_address lets restart() bind again while connections of the previous
  // listener still linger on the port.
  void listen() {
    const tcp::endpoint endpoint(net::ip::make_address(options.address), bound_port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(net::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(net::socket_base::max_listen_connections);
    // With port 0 the system picks one, say 40000; storing it makes a later listen() bind 40000
    // again instead of a new port.
    bound_port = acceptor->local_endpoint().port();
    accept_next();
  }

  // Runs on the acceptor's strand.
  void accept_next() {
    // The new socket's executor is a fresh strand, which becomes the session's strand; this
    // handler itself still runs on the acceptor's.
    acceptor->async_accept(net::make_strand(*context), [this](beast::error_code error, tcp::socket socket) {
      // Closing the acceptor ends this chain of accepts, and listen() begins a new one. Other
      // errors skip one connection and accepting goes on.
      if (error == net::error::operation_aborted || !acceptor->is_open()) return;
      if (!error) {
        ++accepted_count;
        open_session(std::move(socket));
      }
      accept_next();
    });
  }

  void open_session(tcp::socket socket) {
    if (stall_handshakes) {
      // Keeping the socket open without reading leaves the client connected but unanswered. It
      // never reaches the hub, so connection_count() does not include it.
      stalled.push_back(std::move(socket));
      ++stalled_count;
      return;
    }
    // Answers are small frames written back to back; waiting for the peer's delayed ACK
    // before each would add tens of milliseconds to every round trip.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> session;
    if (tls) {
      auto tls_session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), *tls, hub);
      tls_session->attach();
      session = tls_session;
    } else {
      auto plain_session = std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), hub);
      plain_session->attach();
      session = plain_session;
    }
    // The atomic is read once so that the test and the use see the same value. 0 is a real setting
    // here, a close frame without a code; -1 alone means off.
    if (const int code = close_on_open; code >= 0) session->close_when_open(static_cast<std::uint16_t>(code));
    session->start();
  }

  // Runs `work` on the acceptor's strand and waits for it, passing on what it throws.
  void on_acceptor(std::function<void()> work) {
    // The task stores an exception in its future and get() rethrows it, which is how a failed bind
    // in restart() reaches the caller. Called on a server thread, the wait could block the very
    // thread that has to run the task.
    std::packaged_task<void()> task(std::move(work));
    auto done = task.get_future();
    net::post(acceptor->get_executor(), [&task] { task(); });
    done.get();
  }

  void drop_all() {
    for (const auto& peer : hub.peers()) std::static_pointer_cast<Connection>(peer)->drop();
  }

  RelayOptions options;
  relay::RelayHub hub;  // outlives the context, whose pending handlers still refer to it
  std::optional<ssl::context> tls;
  std::unique_ptr<net::io_context> context;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> stall_handshakes{false};
  std::atomic<int> close_on_open{-1};  // -1: off
  std::atomic<std::size_t> stalled_count{0};
  std::atomic<std::size_t> accepted_count{0};
  std::vector<tcp::socket> stalled;  // on the acceptor strand, or once the threads are joined
  std::uint16_t bound_port = 0;  // written before the threads start and on the acceptor strand
  mutable std::mutex port_mutex;  // guards reading bound_port against restart's rebinding
};

RelayServer::RelayServer(RelayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->bound_port = impl_->options.port;
  std::vector<relay::RelayHub::KeptMessage> kept;
  kept.reserve(impl_->options.stored_messages.size());
  for (auto& message : impl_->options.stored_messages) {
    kept.push_back({std::move(message.recipient), message.timestamp, std::move(message.frame)});
  }
  impl_->options.stored_messages.clear();
  impl_->hub.restore(kept, impl_->options.closed_inboxes,
                     {impl_->options.on_message_stored, impl_->options.on_inbox_closed});
}

RelayServer::~RelayServer() { stop(); }

void RelayServer::start() {
  Impl& impl = *impl_;
  if (impl.context) return;
  // Test infrastructure: it must never become reachable from another host.
  boost::system::error_code parse_error;
  const auto address = net::ip::make_address(impl.options.address, parse_error);
  // These checks and the TLS loading come before the context is created, so a start() that throws
  // here leaves the server stopped and can be called again.
  if (parse_error || !address.is_loopback()) {
    throw std::runtime_error("relay: listens on a loopback address only, not " + impl.options.address);
  }
  if (impl.options.tls_certificate_file.empty() != impl.options.tls_private_key_file.empty()) {
    throw std::runtime_error("relay: TLS needs both a certificate file and a private key file");
  }
  if (!impl.options.tls_certificate_file.empty()) {
    try {
      impl.tls.emplace(ssl::context::tls_server);
      impl.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      impl.tls->use_certificate_chain_file(impl.options.tls_certificate_file);
      impl.tls->use_private_key_file(impl.options.tls_private_key_file, ssl::context::pem);
    } catch (const std::exception& error) {
      impl.tls.reset();
      throw std::runtime_error(std::string("relay: TLS certificate or key could not be loaded: ") + error.what());
    }
  }
  impl.context = std::make_unique<net::io_context>(static_cast<int>(impl.options.threads));
  impl.acceptor.emplace(net::make_strand(*impl.context));
  try {
    std::lock_guard lock(impl.port_mutex);
    impl.listen();
  } catch (const boost::system::system_error& error) {
    // The acceptor refers to the context and has to go first. An empty context also marks the
    // server as not running.
    impl.acceptor.reset();
    impl.context.reset();
    throw std::runtime_error("relay: cannot listen on " + impl.options.address + ":" +
                             std::to_string(impl.options.port) + ": " + error.code().message());
  }
  // At least one thread runs even when the options say 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl.options.threads); ++i) {
    impl.threads.emplace_back([context = impl.context.get()] {
      // Keeps run() from returning when no work is pending, as between the two halves of
      // restart().
      auto guard = net::make_work_guard(*context);
      context->run();
    });
  }
}

// Does nothing when not running. bound_port is kept, so a later start() binds the same port.
void RelayServer::stop() {
  Impl& impl = *impl_;
  if (!impl.context) return;
  impl.context->stop();
  for (auto& thread : impl.threads) thread.join();
  impl.threads.clear();
  // Destroying the context destroys every pending handler and with them the sessions, whose
  // sockets close without a close frame.
  impl.hub.detach_all();
  // These sockets and the acceptor belong to the context and must be destroyed before it.
  impl.stalled.clear();
  impl.acceptor.reset();
  impl.context.reset();
}

std::uint16_t RelayServer::port() const {
  std::lock_guard lock(impl_->port_mutex);
  return impl_->bound_port;
}

// Returns once the closes are posted, not when they have gone out.
void RelayServer::close_connections(std::uint16_t close_code) {
  for (const auto& peer : impl_->hub.peers()) std::static_pointer_cast<Connection>(peer)->close_with(close_code);
}

void RelayServer::drop_connections() { impl_->drop_all(); }

void RelayServer::set_close_on_open(std::optional<std::uint16_t> close_code) {
  // An int holds each 16-bit code, 0 to 65535, and still has room for -1.
  impl_->close_on_open = close_code ? int(*close_code) : -1;
}

// Turning this off affects new connections; those already stalled stay unanswered.
void RelayServer::set_stall_handshakes(bool stall) { impl_->stall_handshakes = stall; }

std::size_t RelayServer::stalled_handshake_count() const { return impl_->stalled_count; }

void RelayServer::set_withhold_acknowledgements(bool withhold) { impl_->hub.set_withhold_acknowledgements(withhold); }

void RelayServer::hold_messages(std::vector<std::uint8_t> recipient) { impl_->hub.hold_messages(std::move(recipient)); }

std::size_t RelayServer::held_message_count(const std::vector<std::uint8_t>& recipient) const {
  return impl_->hub.held_message_count(recipient);
}

bool RelayServer::release_held_messages(const std::vector<std::uint8_t>& recipient, std::span<const std::size_t> order) {
  return impl_->hub.release_held_messages(recipient, order);
}

void RelayServer::pace_replays(std::optional<std::vector<std::uint8_t>> inbox) {
  impl_->hub.pace_replays(std::move(inbox));
}

std::size_t RelayServer::paced_replay_count() const { return impl_->hub.paced_replay_count(); }

std::size_t RelayServer::release_replayed(std::size_t count) { return impl_->hub.release_replayed(count); }

// Listening stops first, so that a client that reconnects as soon as it is dropped is not taken by
// the old listener. The drops are posted, not awaited. If listening again fails, the exception
// passes through on_acceptor() to the caller.
void RelayServer::restart() {
  Impl& impl = *impl_;
  if (!impl.context) return;
  impl.on_acceptor([&impl] {
    beast::error_code ignored;
    impl.acceptor->close(ignored);
    impl.stalled.clear();
  });
  impl.drop_all();
  impl.on_acceptor([&impl] {
    std::lock_guard lock(impl.port_mutex);
    impl.listen();
  });
}

// Forgetting comes first, so a client that reconnects after the restart finds nothing to replay.
// On a server that is not running the messages are still forgotten, and restart() returns at once.
void RelayServer::restart_forgetting_messages() {
  impl_->hub.forget_messages();
  restart();
}

std::size_t RelayServer::connection_count() const { return impl_->hub.connection_count(); }
std::size_t RelayServer::accepted_connection_count() const { return impl_->accepted_count; }

std::size_t RelayServer::stored_message_count() const { return impl_->hub.stored_message_count(); }

std::vector<std::vector<std::uint8_t>> RelayServer::authenticated_identity_tokens() const {
  return impl_->hub.authenticated_identity_tokens();
}

}  // namespace vumo::devnet
