#include "transport/websocket/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <map>
#include <mutex>
#include <random>
#include <variant>

#include "encoding/hex.hpp"
#include "log/log.hpp"
#include "time/ntp.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/endpoint/lookup.hpp"
#include "transport/endpoint/root_certificate.hpp"

namespace vumo::core::transport::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::system::error_code;
using endpoint::Lookup;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kQueueCapacity = 256;
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kPingInterval = std::chrono::seconds(10);
constexpr auto kConnectFailureStep = std::chrono::seconds(5);
// The wait after a connection that ended soon after it was established: doubled, with
// jitter, while that keeps happening.
constexpr auto kShortConnectionFirstWait = std::chrono::seconds(1);
constexpr auto kShortConnectionWaitLimit = std::chrono::seconds(30);

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void debug(std::string_view line) { log::write(log::Level::Debug, kLogTarget, line); }
void info(std::string_view line) { log::write(log::Level::Info, kLogTarget, line); }
void warn(std::string_view line) { log::write(log::Level::Warn, kLogTarget, line); }

using ResultChannel = asio::experimental::concurrent_channel<void(error_code, Result<void>)>;

// The sending end of an operation's one-shot answer. Dropped unanswered, it closes the
// channel, which the waiting operation reads as HTTPRequestConnectionTimeout.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<ResultChannel> channel) : channel_(std::move(channel)) {}
  Responder(Responder&& other) noexcept : channel_(std::move(other.channel_)) {}
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      drop();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~Responder() { drop(); }

  void answer(Result<void> result) {
    if (!channel_) return;
    channel_->try_send(error_code{}, std::move(result));
    channel_.reset();
  }

 private:
  void drop() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::shared_ptr<ResultChannel> channel_;
};

// What a sent event waits for: nothing (untracked), an operation's answer, or a message
// event's receipt.
using PendingEvent = std::variant<std::monostate, Responder, EventReceipt>;

struct PendingEvents {
  std::mutex mutex;
  std::map<Bytes, PendingEvent> events;

  PendingEvent take(const Bytes& id) {
    std::lock_guard lock(mutex);
    auto found = events.find(id);
    if (found == events.end()) return {};
    PendingEvent pending = std::move(found->second);
    events.erase(found);
    return pending;
  }
};

struct OutboundItem {
  enum class Kind { Close, Event, Ping } kind = Kind::Close;
  Bytes id;
  PendingEvent pending;
  Bytes frame;
};

// Close item (monostate) or one of the three inbound kinds.
using InboundItem = std::variant<std::monostate, InboundMessage, EventReceipt, EventError>;

struct DisconnectReport {
  bool reconnect = true;
  Result<void> cause;
};

using OutboundQueue = asio::experimental::concurrent_channel<void(error_code, OutboundItem)>;
using InboundQueue = asio::experimental::concurrent_channel<void(error_code, InboundItem)>;
// Everything the connection manager waits for arrives on one queue, so that no wait of the
// manager races two receives (a cancelled channel receive can swallow a later value).
struct ManagerEvent {
  enum class Kind { Report, Stop, DelayOver } kind = Kind::Stop;
  std::uint64_t connection = 0;  // the attempt the event belongs to
  DisconnectReport report;
};
using ManagerQueue = asio::experimental::concurrent_channel<void(error_code, ManagerEvent)>;
using Signal = asio::experimental::concurrent_channel<void(error_code)>;
using LookupQueue = asio::experimental::concurrent_channel<void(error_code, Lookup::Answer)>;

using PlainStream = ws::stream<beast::tcp_stream>;
using SecureStream = ws::stream<asio::ssl::stream<beast::tcp_stream>>;

// Closes a queue so that waiting and later puts are refused and queued items are dropped.
template <class Queue>
void shut(Queue& queue) {
  queue.cancel();
  queue.reset();
  queue.close();
}

// What an inbound item holds in memory, for the bound on the inbound queue.
std::size_t footprint(const InboundItem& item) {
  struct Size {
    static std::size_t of(const EventReceipt& receipt) {
      return receipt.from.size() + receipt.to.size() + (receipt.reference ? receipt.reference->size() : 0);
    }
    std::size_t operator()(const std::monostate&) const { return 0; }
    std::size_t operator()(const InboundMessage& message) const {
      return message.sender.size() + message.recipient.size() + message.content.size();
    }
    std::size_t operator()(const EventReceipt& receipt) const { return of(receipt); }
    std::size_t operator()(const EventError& error) const {
      return error.error.inbox_closed_first().size() + error.error.inbox_closed_second().size() +
             (error.receipt ? of(*error.receipt) : 0);
    }
  };
  return sizeof(InboundItem) + std::visit(Size{}, item);
}

std::string render_duration(Timer::Duration duration) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

Result<void> cause_of_close(std::uint16_t code) {
  switch (code) {
    case 1000: return fail(SdkErrorKind::WebsocketHttpError);
    case 1001:
    case 1012:
    case 1013: return fail(SdkErrorKind::WebsocketServerUnavailable);
    default: return fail(SdkErrorKind::WebsocketServerClose);
  }
}

// The subscribes of one connection that the relay has not answered yet. The relay sends what
// it replays for a subscribe before its answer, so a message for an inbox with an unanswered
// subscribe belongs to that replay; once every subscribe of the inbox is answered (or given
// up on), its messages are live. Guarded by its own mutex: subscribes are registered from the
// operations' threads, answers and messages seen on the connection's strand.
class ReplayPhases {
 public:
  // Called before the subscribe `id` is queued, so that no answer can come first.
  void begin(const Bytes& id, const std::vector<Subscription>& subscriptions) {
    std::lock_guard lock(mutex_);
    auto& inboxes = unanswered_[id];
    for (const auto& subscription : subscriptions) {
      inboxes.push_back(subscription.to_address);
      ++replaying_[subscription.to_address];
    }
  }
  // The relay answered `id` (any event's answer may come here; most are no subscribe).
  void end(const Bytes& id) {
    std::lock_guard lock(mutex_);
    auto found = unanswered_.find(id);
    if (found == unanswered_.end()) return;
    for (const auto& inbox : found->second) {
      auto count = replaying_.find(inbox);
      if (count != replaying_.end() && --count->second == 0) replaying_.erase(count);
    }
    unanswered_.erase(found);
  }
  bool replaying(const Bytes& inbox) const {
    std::lock_guard lock(mutex_);
    return replaying_.contains(inbox);
  }

 private:
  mutable std::mutex mutex_;
  std::map<Bytes, std::vector<Bytes>> unanswered_;  // by subscribe id
  std::map<Bytes, int> replaying_;                  // inbox: its unanswered subscribes
};

// One connection: its stream, queues and the bookkeeping of its five tasks. Everything but
// the queues and `replays` is touched only on `strand`.
struct Connection {
  asio::strand<asio::any_io_executor> strand;
  // Where the attempt's name lookup hands its answer; cancelled to give the lookup up.
  LookupQueue looked_up;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<SecureStream> secure;
  OutboundQueue outbound;
  InboundQueue inbound;
  std::uint64_t number = 0;
  Signal ended;
  std::atomic<int> running{0};

  Timer::Duration read_deadline{0};
  bool waiting_read = false;
  bool timed_out = false;
  bool aborted = false;
  bool given_up = false;
  bool closing = false;  // the manager ended the connection
  asio::cancellation_signal ping_cancel;
  asio::cancellation_signal watchdog_cancel;
  // For the stream's own operations, once a closing handshake is given up on: closing the
  // socket ends only those waiting on it, not one the websocket library holds back behind
  // another (see `receive_task`).
  asio::cancellation_signal receive_cancel;
  asio::cancellation_signal send_cancel;

  // Bytes of the inbound items not yet handled by the event task. The receive task waits on
  // `drained` while the next item would pass the bound; the event task signals it after each
  // item and when it ends.
  std::atomic<std::size_t> inbound_bytes{0};
  std::atomic<bool> events_ended{false};
  Signal drained;

  ReplayPhases replays;

  // Armed when the connection is ended politely: closes the socket if the closing handshake
  // has not ended the connection's tasks by then.
  asio::steady_timer close_deadline;

  Connection(const asio::any_io_executor& network, const asio::any_io_executor& events)
      : strand(asio::make_strand(network)),
        looked_up(strand, 1),
        outbound(strand, kQueueCapacity),
        inbound(events, kQueueCapacity),
        ended(strand, 1),
        drained(strand, 1),
        close_deadline(strand) {}

  beast::tcp_stream* lowest() {
    if (plain) return &beast::get_lowest_layer(*plain);
    if (secure) return &beast::get_lowest_layer(*secure);
    return nullptr;
  }
  void close_socket() {
    looked_up.cancel();
    if (auto* stream = lowest()) {
      error_code ignored;
      stream->socket().close(ignored);
    }
  }
  // Ends the connection without its closing handshake: the socket closes, and the stream's
  // own operations end even where the websocket library holds one back behind another. On
  // the strand.
  void give_up() {
    given_up = true;
    close_socket();
    receive_cancel.emit(asio::cancellation_type::terminal);
    send_cancel.emit(asio::cancellation_type::terminal);
  }
};

}  // namespace

// The client's runtimes: one network pool runs the connection manager (on its own strand)
// and every connection's receive, send, ping and read-deadline tasks (on the connection's
// strand, which the websocket stream requires); one single-threaded event pool runs the
// event task, so the account's handlers never hold up the socket and never overlap.
struct Websocket::State {
  endpoint::Endpoint endpoint;
  std::shared_ptr<token::Authenticator> authenticator;
  std::shared_ptr<const WebsocketHandlers> handlers;
  WebsocketOptions options;
  std::shared_ptr<Timer> timer;

  asio::thread_pool network;
  asio::thread_pool events{1};
  asio::strand<asio::any_io_executor> manager_strand;
  ManagerQueue manager_events{manager_strand, 64};
  asio::cancellation_signal delay_cancel;
  std::uint64_t attempts = 0;
  Timer::Duration short_connection_wait{0};  // on the manager's strand

  mutable std::mutex subscriptions_mutex;
  std::map<Bytes, Subscription> subscriptions;

  std::atomic<std::uint16_t> status{static_cast<std::uint16_t>(ConnectionStatus::Disconnected)};
  std::atomic<std::int64_t> last_event{0};
  // The sending end the operations take: the newest connection's (none before the first and
  // between connections). A plain mutex: the slot is read once per operation.
  class CurrentConnection {
   public:
    std::shared_ptr<Connection> load() const {
      std::lock_guard lock(mutex_);
      return connection_;
    }
    void store(std::shared_ptr<Connection> connection) {
      std::shared_ptr<Connection> previous;
      {
        std::lock_guard lock(mutex_);
        previous = std::exchange(connection_, std::move(connection));
      }
    }

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
  } current;
  PendingEvents pending;

  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  // Set by the manager when a stop ended a live connection that no report had ended first:
  // only then is the disconnect still unreported when `disconnect` returns.
  std::atomic<bool> ended_by_stop{false};
  // The end of the connection established last has been told to the disconnect handler: by
  // the manager (a report), or by `disconnect` (a stop, waited for or given up on), whichever
  // comes first.
  std::atomic<bool> end_told{false};
  std::mutex live_mutex;
  std::shared_ptr<Connection> live;
  std::promise<void> manager_done;
  std::shared_future<void> manager_finished{manager_done.get_future().share()};
  std::mt19937_64 random{std::random_device{}()};

  State(endpoint::Endpoint parsed, WebsocketOptions chosen)
      : endpoint(std::move(parsed)),
        options(std::move(chosen)),
        timer(options.timer ? options.timer : make_steady_timer()),
        network(options.network_threads == 0 ? 1 : options.network_threads),
        manager_strand(asio::make_strand(network.get_executor())) {}

  void set_status(ConnectionStatus value) { status.store(static_cast<std::uint16_t>(value)); }

  // ---- connecting -------------------------------------------------------------------

  std::string host_header() const {
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
  }

  std::unique_ptr<asio::ssl::context> tls_context() {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    context->set_verify_mode(asio::ssl::verify_peer);
    // The relay's certificate must chain to the one built-in root, not to whatever the host
    // trusts; tests name their own authority instead.
    error_code ec;
    const std::string_view roots = options.root_certificates_pem.empty()
                                       ? endpoint::builtin_root_certificate()
                                       : std::string_view(options.root_certificates_pem);
    context->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
    if (ec) log::write(log::Level::Error, kLogTarget, "failed to add certificate: " + ec.message());
    return context;
  }

  // Resolves, connects and shakes hands on the connection's strand; the error text, if any.
  asio::awaitable<std::optional<std::string>> establish(std::shared_ptr<Connection> connection) {
    auto executor = connection->strand;
    if (connection->aborted) co_return std::string("connection aborted");
    // Not asio's resolver: its cancel cannot end a getaddrinfo already running, and its
    // service joins that lookup when the runtime goes, so a lookup that hangs would hold the
    // disconnect (and the account's destroy) for as long as it hangs. This one is given up
    // on when the wait below ends, whichever way: its answer reaches the queue only while
    // this attempt still waits for it, and the connection outlives the wait.
    LookupQueue* answers = &connection->looked_up;
    auto lookup = Lookup::start(endpoint.host, endpoint.port,
                                [answers](Lookup::Answer answer) { answers->try_send(error_code{}, std::move(answer)); });
    struct GiveUp {
      Lookup& lookup;
      ~GiveUp() { lookup.abandon(); }
    } give_up{*lookup};
    auto [lookup_error, answer] = co_await connection->looked_up.async_receive(use_tuple);
    lookup->abandon();
    if (connection->aborted) co_return std::string("connection aborted");
    if (lookup_error) co_return lookup_error.message();
    if (!answer.failure.empty()) co_return answer.failure;
    const auto results = asio::ip::tcp::resolver::results_type::create(
        answer.endpoints.begin(), answer.endpoints.end(), endpoint.host, std::to_string(endpoint.port));

    if (!endpoint.secure) {
      connection->plain = std::make_unique<PlainStream>(executor);
      auto [connect_error, peer] = co_await beast::get_lowest_layer(*connection->plain).async_connect(results, use_tuple);
      if (connect_error) co_return connect_error.message();
      if (connection->aborted) co_return std::string("connection aborted");
      auto [handshake_error] = co_await connection->plain->async_handshake(host_header(), endpoint.target, use_tuple);
      if (handshake_error) co_return handshake_error.message();
      co_return std::nullopt;
    }

    connection->tls = tls_context();
    connection->secure = std::make_unique<SecureStream>(executor, *connection->tls);
    auto& tls_stream = connection->secure->next_layer();
    error_code address_error;
    asio::ip::make_address(endpoint.host, address_error);
    if (address_error && !SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint.host.c_str())) {
      co_return std::string("cannot set the TLS server name");
    }
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
    auto [connect_error, peer] = co_await beast::get_lowest_layer(*connection->secure).async_connect(results, use_tuple);
    if (connect_error) co_return connect_error.message();
    if (connection->aborted) co_return std::string("connection aborted");
    auto [tls_error] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_error) co_return tls_error.message();
    auto [handshake_error] = co_await connection->secure->async_handshake(host_header(), endpoint.target, use_tuple);
    if (handshake_error) co_return handshake_error.message();
    co_return std::nullopt;
  }

  // Closing the socket ends whatever step of `establish` is waiting, cancellable or not.
  asio::awaitable<void> expire_handshake(std::shared_ptr<Connection> connection) {
    co_await timer->sleep(options.handshake_deadline);
    connection->close_socket();
  }

  // `establish` under the handshake deadline, on the connection's strand: a relay that
  // accepts the TCP connection and never finishes the handshake would otherwise keep the
  // account offline for good. Returns once both branches have ended.
  asio::awaitable<std::optional<std::string>> establish_in_time(std::shared_ptr<Connection> connection) {
    auto attempt = establish(connection);
    auto expiry = expire_handshake(connection);
    auto outcome = co_await (std::move(attempt) || std::move(expiry));
    if (outcome.index() == 1) {
      co_return "connect handshake unfinished after " + render_duration(options.handshake_deadline);
    }
    co_return std::get<0>(std::move(outcome));
  }

  // ---- inbound dispatch ---------------------------------------------------------------

  // Waits while the item would pass the bound on held inbound bytes, so that a busy event
  // task holds back reading of the socket rather than memory filling up.
  asio::awaitable<bool> put_inbound(Connection& connection, InboundItem& item) {
    const std::size_t size = footprint(item);
    for (;;) {
      const std::size_t held = connection.inbound_bytes.load();
      if (held == 0 || held + size <= options.inbound_queue_bytes) break;
      if (connection.events_ended) co_return false;
      co_await connection.drained.async_receive(use_tuple);
    }
    connection.inbound_bytes += size;
    auto [error] = co_await connection.inbound.async_send(error_code{}, std::move(item), use_tuple);
    if (error) {
      connection.inbound_bytes -= size;
      co_return false;
    }
    co_return true;
  }

  // Success, or WebsocketConnectionClosed when the event task no longer takes items. An
  // event that cannot be accepted is logged and dropped: the connection stays, since
  // dropping it would only make the relay deliver the same event again after resubscribing.
  asio::awaitable<Result<void>> dispatch(Connection& connection, ByteView frame) {
    auto decoded = decode_inbound_event(frame, time::ntp::network_now_unix_seconds());
    if (!decoded) {
      warn("socket binary event error " + decoded.error().text());
      co_return Result<void>{};
    }
    bool accepted = true;
    if (auto* acknowledgement = std::get_if<InboundAcknowledgement>(&*decoded)) {
      if (!acknowledgement->id) co_return Result<void>{};
      connection.replays.end(*acknowledgement->id);
      PendingEvent entry = pending.take(*acknowledgement->id);
      if (auto* responder = std::get_if<Responder>(&entry)) {
        responder->answer({});
      } else if (auto* receipt = std::get_if<EventReceipt>(&entry)) {
        InboundItem item = std::move(*receipt);
        accepted = co_await put_inbound(connection, item);
      }
    } else if (auto* error = std::get_if<InboundError>(&*decoded)) {
      if (!error->id) co_return Result<void>{};
      connection.replays.end(*error->id);
      if (error->code == 5) {
        if (!error->reference) {
          warn("socket binary event error inbox closed without the subscription's second address");
          co_return Result<void>{};
        }
        InboundItem item = EventError{SdkError::websocket_protocol_inbox_closed(*error->id, *error->reference), std::nullopt};
        accepted = co_await put_inbound(connection, item);
      } else {
        const SdkError mapped = error_for_code(error->code);
        PendingEvent entry = pending.take(*error->id);
        if (auto* responder = std::get_if<Responder>(&entry)) {
          responder->answer(fail(mapped));
        } else if (auto* receipt = std::get_if<EventReceipt>(&entry)) {
          InboundItem item = EventError{mapped, std::move(*receipt)};
          accepted = co_await put_inbound(connection, item);
        }
      }
    } else {
      auto& message = std::get<InboundMessageEvent>(*decoded).message;
      const std::int64_t now = time::ntp::network_now_unix_seconds();
      {
        std::lock_guard lock(subscriptions_mutex);
        auto found = subscriptions.find(message.recipient);
        if (found == subscriptions.end()) {
          warn("message received for an unknown recipient: " + encoding::hex_encode(message.recipient));
          co_return Result<void>{};
        }
        found->second.last_active = now;
      }
      message.replayed = connection.replays.replaying(message.recipient);
      call_handler([&] {
        if (handlers->received) handlers->received(message);
      });
      InboundItem item = std::move(message);
      accepted = co_await put_inbound(connection, item);
    }
    if (!accepted) co_return fail(SdkErrorKind::WebsocketConnectionClosed);
    co_return Result<void>{};
  }

  // ---- per-connection tasks -------------------------------------------------------------

  // The report for a read that ended with `error`, or none when the connection was given up
  // on purpose.
  template <class Stream>
  std::optional<DisconnectReport> report_for(Connection& connection, Stream& stream, const error_code& error) {
    if (connection.timed_out) return DisconnectReport{true, fail(SdkErrorKind::WebsocketTimeout)};
    // A connection this side ended is not a disconnect to report.
    if (connection.given_up || connection.closing) return std::nullopt;
    if (error == ws::error::closed) {
      const auto& reason = stream.reason();
      if (reason.code != ws::close_code::none) {
        info("socket close frame received: code " + std::to_string(reason.code) + " reason \"" +
             std::string(reason.reason.data(), reason.reason.size()) + "\"");
        return DisconnectReport{true, cause_of_close(reason.code)};
      }
      info("socket close frame received: none");
      // A close without a status still ends the connection: it is reported, and reconnected.
      return DisconnectReport{true, fail(SdkErrorKind::WebsocketConnectionClosed)};
    }
    if (error.category() == asio::error::get_ssl_category() || error == asio::ssl::error::stream_truncated) {
      if (error == asio::ssl::error::stream_truncated) {
        warn("socket io error: " + error.message());
        return DisconnectReport{true, fail(SdkErrorKind::WebsocketIOError)};
      }
      warn("socket tls error: " + error.message());
      return DisconnectReport{true, fail(SdkErrorKind::WebsocketTLSError)};
    }
    if (error.category() == make_error_code(ws::error::closed).category()) {
      if (error == ws::error::buffer_overflow || error == ws::error::message_too_big) {
        warn("socket read buffer error: " + error.message());
      } else {
        warn("socket protocol error: " + error.message());
      }
      return DisconnectReport{true, fail(SdkErrorKind::WebsocketProtocolError)};
    }
    // End of stream, reset, and every other failure of the socket.
    warn("socket io error: " + error.message());
    return DisconnectReport{true, fail(SdkErrorKind::WebsocketIOError)};
  }

  template <class Stream>
  asio::awaitable<void> receive_task(std::shared_ptr<Connection> connection, Stream& stream) {
    Connection* raw = connection.get();
    Timer* clock = timer.get();
    stream.control_callback([raw, clock](ws::frame_type kind, beast::string_view) {
      raw->read_deadline = clock->now() + kReadTimeout;
      if (kind == ws::frame_type::ping) debug("socket received ping");
      if (kind == ws::frame_type::pong) debug("socket received pong");
    });
    beast::flat_buffer buffer;
    for (;;) {
      // Once the closing handshake has begun, the close itself reads up to the relay's close
      // frame. A read started now can find that frame already buffered and, in the websocket
      // library we build against, wait for the close's write lock while holding the read lock
      // the close waits for: neither would ever end, and closing the socket would not help.
      if (connection->closing) co_return;
      connection->read_deadline = timer->now() + kReadTimeout;
      connection->waiting_read = true;
      auto [error, size] = co_await stream.async_read(buffer, use_tuple);
      connection->waiting_read = false;
      if (error) {
        if (auto report = report_for(*connection, stream, error)) {
          manager_events.try_send(error_code{}, ManagerEvent{ManagerEvent::Kind::Report, connection->number, std::move(*report)});
        }
        co_return;
      }
      if (!stream.got_binary()) {
        buffer.consume(buffer.size());
        continue;
      }
      debug("socket received binary");
      last_event.exchange(time::ntp::network_now_unix_seconds());
      const auto data = buffer.cdata();
      auto outcome = co_await dispatch(
          *connection, ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (!outcome) {
        warn("socket binary event error " + outcome.error().text());
        manager_events.try_send(error_code{}, ManagerEvent{ManagerEvent::Kind::Report, connection->number,
                                                           DisconnectReport{true, std::move(outcome)}});
        co_return;
      }
    }
  }

  template <class Stream>
  asio::awaitable<void> send_task(std::shared_ptr<Connection> connection, Stream& stream) {
    for (;;) {
      auto [error, item] = co_await connection->outbound.async_receive(use_tuple);
      if (error) break;
      if (item.kind == OutboundItem::Kind::Close) {
        debug("socket: done signal recieved");
        connection->closing = true;
        break;
      }
      // Stored before the frame leaves, so that an answer, however fast, finds it.
      if (!std::holds_alternative<std::monostate>(item.pending)) {
        std::lock_guard lock(pending.mutex);
        pending.events.insert_or_assign(item.id, std::move(item.pending));
      }
      error_code write_error;
      if (item.kind == OutboundItem::Kind::Ping) {
        std::tie(write_error) = co_await stream.async_ping({}, use_tuple);
      } else {
        stream.binary(true);
        std::size_t written = 0;
        std::tie(write_error, written) = co_await stream.async_write(asio::buffer(item.frame), use_tuple);
      }
      if (write_error) {
        warn("socket send failed: " + write_error.message());
        break;
      }
    }
    shut(connection->outbound);
    if (!connection->given_up && !connection->timed_out && stream.is_open()) {
      beast::get_lowest_layer(stream).expires_after(options.close_deadline);
      auto [close_error] = co_await stream.async_close(ws::close_code::normal, use_tuple);
      if (close_error && !connection->given_up) warn("socket: close failed " + close_error.message());
    }
    debug("socket: shutting down socket tx");
  }

  asio::awaitable<void> ping_task(std::shared_ptr<Connection> connection) {
    for (;;) {
      co_await timer->sleep(kPingInterval);
      OutboundItem ping;
      ping.kind = OutboundItem::Kind::Ping;
      auto [error] = co_await connection->outbound.async_send(error_code{}, std::move(ping), use_tuple);
      if (error) co_return;
    }
  }

  // Ends the connection when a read waits longer than the read timeout; frames of every
  // kind, pongs included, move the deadline.
  asio::awaitable<void> read_watchdog(std::shared_ptr<Connection> connection) {
    for (;;) {
      const auto now = timer->now();
      if (connection->waiting_read && now >= connection->read_deadline) {
        warn("socket error: deadline has elapsed");
        connection->timed_out = true;
        connection->close_socket();
        co_return;
      }
      co_await timer->sleep(connection->waiting_read ? connection->read_deadline - now
                                                     : Timer::Duration(kReadTimeout));
    }
  }

  void advance_offset(const Bytes& recipient, std::int64_t timestamp) {
    std::lock_guard lock(subscriptions_mutex);
    auto found = subscriptions.find(recipient);
    if (found != subscriptions.end() && timestamp > found->second.offset) found->second.offset = timestamp;
  }

  asio::awaitable<void> event_task(std::shared_ptr<Connection> connection) {
    struct Drained {
      Connection& connection;
      ~Drained() {
        connection.events_ended = true;
        connection.drained.try_send(error_code{});
      }
    } ended{*connection};
    for (;;) {
      auto [error, item] = co_await connection->inbound.async_receive(use_tuple);
      if (error || std::holds_alternative<std::monostate>(item)) co_return;
      struct Release {
        Connection& connection;
        std::size_t size;
        ~Release() {
          connection.inbound_bytes -= size;
          connection.drained.try_send(error_code{});
        }
      } release{*connection, footprint(item)};
      try {
        if (auto* message = std::get_if<InboundMessage>(&item)) {
          Bytes recipient = message->recipient;
          const std::int64_t timestamp = message->timestamp;
          if (handlers->message) handlers->message(std::move(*message));
          // The replay point moves past a message only once the handler has taken it: raised
          // on arrival, a restart could resubscribe beyond messages still queued here, and the
          // relay would never send them again.
          advance_offset(recipient, timestamp);
        } else if (auto* receipt = std::get_if<EventReceipt>(&item)) {
          if (handlers->acknowledgement) handlers->acknowledgement(std::move(*receipt));
        } else if (auto* refusal = std::get_if<EventError>(&item)) {
          if (handlers->error) handlers->error(std::move(*refusal));
        }
      } catch (const std::exception& exception) {
        warn(std::string("socket: event handler failed: ") + exception.what());
      }
    }
  }

  void start_tasks(const std::shared_ptr<Connection>& connection) {
    connection->running = 5;
    auto done = [connection](const char* line) {
      return [connection, line](std::exception_ptr) {
        if (line != nullptr) debug(line);
        if (--connection->running == 0) connection->ended.try_send(error_code{});
      };
    };
    auto spawn_stream_tasks = [&](auto& stream) {
      asio::co_spawn(connection->strand, receive_task(connection, stream),
                     asio::bind_cancellation_slot(connection->receive_cancel.slot(), done("socket: shutting down socket rx")));
      asio::co_spawn(connection->strand, send_task(connection, stream),
                     asio::bind_cancellation_slot(connection->send_cancel.slot(), done(nullptr)));
    };
    if (connection->plain) spawn_stream_tasks(*connection->plain);
    else spawn_stream_tasks(*connection->secure);
    asio::co_spawn(connection->strand, ping_task(connection),
                   asio::bind_cancellation_slot(connection->ping_cancel.slot(), done("socket: shutting down ping")));
    asio::co_spawn(connection->strand, read_watchdog(connection),
                   asio::bind_cancellation_slot(connection->watchdog_cancel.slot(), done(nullptr)));
    asio::co_spawn(events.get_executor(), event_task(connection), done("socket: shutting down event"));
  }

  // ---- the connection manager ---------------------------------------------------------------

  Timer::Duration random_seconds(int low, int high_exclusive) {
    std::uniform_int_distribution<int> draw(low, high_exclusive - 1);
    return std::chrono::seconds(draw(random));
  }

  Timer::Duration delay_after(const Result<void>& cause, Timer::Duration delay) {
    if (cause) return delay;
    switch (cause.error().kind()) {
      case SdkErrorKind::WebsocketIOError:
        warn("socket: disconnected (io error), delaying reconnect");
        return random_seconds(1, 5);
      case SdkErrorKind::WebsocketProtocolError:
        warn("socket: disconnected (protocol error), delaying reconnect");
        return random_seconds(1, 5);
      case SdkErrorKind::WebsocketTLSError:
        warn("socket: disconnected (tls error), delaying reconnect");
        return random_seconds(1, 5);
      case SdkErrorKind::WebsocketServerUnavailable:
        warn("socket: disconnected (server unavailable), delaying reconnect");
        return random_seconds(15, 30);
      default: return delay;
    }
  }

  // Applied to a reconnect after a connection that lasted `lasted`: a connection that ends
  // soon after it was established (a relay or proxy that closes each one at once, whatever
  // the code) would otherwise be reconnected to in a tight loop, each time with the
  // account's whole connect work. The delay its cause calls for stays when it is longer.
  Timer::Duration after_short_connection(Timer::Duration lasted, Timer::Duration delay) {
    if (options.short_connection <= Timer::Duration::zero() || lasted >= options.short_connection) {
      short_connection_wait = Timer::Duration::zero();
      return delay;
    }
    short_connection_wait = short_connection_wait == Timer::Duration::zero()
                                ? Timer::Duration(kShortConnectionFirstWait)
                                : std::min<Timer::Duration>(short_connection_wait * 2, kShortConnectionWaitLimit);
    std::uniform_int_distribution<Timer::Duration::rep> jitter(0, short_connection_wait.count() / 2);
    const auto wait =
        std::min<Timer::Duration>(short_connection_wait + Timer::Duration(jitter(random)), kShortConnectionWaitLimit);
    if (wait <= delay) return delay;
    warn("socket: connection ended " + render_duration(lasted) + " after it was established, delaying reconnect");
    return wait;
  }

  asio::awaitable<void> queue_startup_events(const std::shared_ptr<Connection>& connection) {
    std::vector<Subscription> list;
    {
      std::lock_guard lock(subscriptions_mutex);
      for (const auto& [address, subscription] : subscriptions) list.push_back(subscription);
    }
    auto put = [&](BuiltEvent event) -> asio::awaitable<void> {
      OutboundItem item{OutboundItem::Kind::Event, std::move(event.id), {}, std::move(event.bytes)};
      auto [error] = co_await connection->outbound.async_send(error_code{}, std::move(item), use_tuple);
      if (error) warn("socket: failed to queue startup event: " + error.message());
    };
    if (authenticator && authenticator->registration_token()) {
      auto event = build_authenticate_event(*authenticator);
      if (event) co_await put(std::move(*event));
      else warn("socket: authenticate event failed with " + event.error().text());
    }
    if (!list.empty()) {
      auto event = build_subscribe_events(list);
      if (event) {
        connection->replays.begin(event->id, list);
        co_await put(std::move(*event));
      } else {
        warn("socket: subscribe event failed with " + event.error().text());
      }
    }
  }

  // Ends the connection's tasks and waits until all five have ended.
  asio::awaitable<void> wind_down(std::shared_ptr<Connection> connection, bool graceful) {
    // Temporaries with destructors are kept out of co_await expressions: g++ 12 destroys
    // some of them twice.
    auto stop_timed_tasks = [connection, graceful, limit = options.close_deadline]() -> asio::awaitable<void> {
      connection->ping_cancel.emit(asio::cancellation_type::terminal);
      connection->watchdog_cancel.emit(asio::cancellation_type::terminal);
      if (!graceful) {
        // The receive side has already ended; nothing is left to close politely.
        connection->given_up = true;
        connection->close_socket();
      } else {
        // With the read deadline gone, a relay that stopped reading or answering would keep
        // the pending read (which the close waits on) and any blocked write going for good.
        connection->close_deadline.expires_after(limit);
        connection->close_deadline.async_wait([connection](const error_code& error) {
          if (error) return;  // cancelled: the tasks ended in time
          warn("socket: closing handshake unfinished, closing the socket");
          connection->give_up();
        });
      }
      co_return;
    };
    co_await asio::co_spawn(connection->strand, std::move(stop_timed_tasks), asio::use_awaitable);
    if (connection->outbound.is_open()) {
      OutboundItem close_item;
      auto [error] = co_await connection->outbound.async_send(error_code{}, std::move(close_item), use_tuple);
      if (error) debug("socket: failed to send disconnect to socket tx runtime, possibly already stopped");
    }
    InboundItem inbound_close;
    auto [inbound_error] = co_await connection->inbound.async_send(error_code{}, std::move(inbound_close), use_tuple);
    if (inbound_error) debug("socket: failed to send disconnect to socket event runtime, possibly already stopped");
    co_await connection->ended.async_receive(use_tuple);
    asio::post(connection->strand, [connection] { connection->close_deadline.cancel(); });
    shut(connection->inbound);
  }

  void answer_pending(const Result<void>& cause) {
    std::map<Bytes, PendingEvent> drained;
    {
      std::lock_guard lock(pending.mutex);
      drained.swap(pending.events);
    }
    for (auto& [id, entry] : drained) {
      if (auto* responder = std::get_if<Responder>(&entry)) {
        // A connection that ended without an error still left the event unanswered.
        responder->answer(cause ? Result<void>(fail(SdkErrorKind::WebsocketConnectionClosed)) : cause);
      }
    }
  }

  // A handler that throws must not end the connection manager.
  template <class F>
  static void call_handler(F call) {
    try {
      call();
    } catch (const std::exception& exception) {
      warn(std::string("socket: handler failed: ") + exception.what());
    }
  }

  // Tells the disconnect handler of the last connection's end, unless that was told already.
  void tell_end(const Result<void>& cause) {
    if (end_told.exchange(true)) return;
    call_handler([&] {
      if (handlers->disconnect) handlers->disconnect(cause);
    });
  }

  // Asks the manager to stop, once: false when it was asked already. A connection attempt in
  // progress is abandoned rather than waited for, and so, with `drop_live`, is a live
  // connection, whose socket closes without a closing handshake.
  bool request_stop(bool drop_live) {
    if (stopping.exchange(true) || !started) return false;
    const bool connected = status.load() == static_cast<std::uint16_t>(ConnectionStatus::Connected);
    manager_events.try_send(error_code{}, ManagerEvent{ManagerEvent::Kind::Stop, 0, {}});
    if (!connected || drop_live) drop_live_connection();
    return true;
  }

  void drop_live_connection() {
    std::lock_guard lock(live_mutex);
    if (auto connection = live) {
      asio::post(connection->strand, [connection] {
        connection->aborted = true;
        connection->give_up();
      });
    }
  }

  // The manager did not end in time: a thread of the client is held (in a handler, or in the
  // application's log callback on it), and whatever waits on that thread waits with it. The
  // connection is dropped as soon as its strand is free, and its queues close now, from here:
  // once back, that thread queues and sends nothing more, and the operations waiting for the
  // relay's answer have it now.
  void abandon() {
    drop_live_connection();
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(live_mutex);
      connection = live;
    }
    if (connection) {
      shut(connection->outbound);
      shut(connection->inbound);
    }
    answer_pending(fail(SdkErrorKind::WebsocketConnectionClosed));
  }

  asio::awaitable<void> manage() {
    Timer::Duration delay{0};
    for (;;) {
      debug("socket: delaying connect for: " + render_duration(delay));
      const std::uint64_t number = ++attempts;
      if (delay > Timer::Duration::zero()) {
        auto sleeper = [this, number, delay]() -> asio::awaitable<void> {
          co_await timer->sleep(delay);
          manager_events.try_send(error_code{}, ManagerEvent{ManagerEvent::Kind::DelayOver, number, {}});
        };
        asio::co_spawn(manager_strand, std::move(sleeper),
                       asio::bind_cancellation_slot(delay_cancel.slot(), [](std::exception_ptr) {}));
        bool stopped = false;
        for (;;) {
          auto [error, event] = co_await manager_events.async_receive(use_tuple);
          if (error || event.kind == ManagerEvent::Kind::Stop) {
            stopped = true;
            break;
          }
          if (event.kind == ManagerEvent::Kind::DelayOver && event.connection == number) break;
        }
        if (stopped) {
          delay_cancel.emit(asio::cancellation_type::terminal);
          break;
        }
      }
      if (stopping) break;
      set_status(ConnectionStatus::Connecting);
      auto connection = std::make_shared<Connection>(network.get_executor(), events.get_executor());
      connection->number = number;
      {
        std::lock_guard lock(live_mutex);
        live = connection;
      }
      if (stopping) break;
      auto attempt = establish_in_time(connection);
      auto failure = co_await asio::co_spawn(connection->strand, std::move(attempt), asio::use_awaitable);
      if (failure) {
        warn("socket connect error: " + *failure);
        delay += kConnectFailureStep;
        auto close_attempt = [connection]() -> asio::awaitable<void> {
          connection->close_socket();
          co_return;
        };
        co_await asio::co_spawn(connection->strand, std::move(close_attempt), asio::use_awaitable);
        if (stopping) break;
        continue;
      }
      if (stopping) {
        // Stopped while it shook hands: given up as an attempt is.
        asio::post(connection->strand, [connection] { connection->give_up(); });
        break;
      }
      delay = Timer::Duration::zero();
      const auto established_at = timer->now();
      current.store(connection);
      start_tasks(connection);
      co_await queue_startup_events(connection);
      end_told = false;
      set_status(ConnectionStatus::Connected);
      call_handler([&] {
        if (handlers->connect) handlers->connect();
      });
      debug("socket: connected");

      std::optional<DisconnectReport> report;
      for (;;) {
        auto [error, event] = co_await manager_events.async_receive(use_tuple);
        if (error || event.kind == ManagerEvent::Kind::Stop) break;
        if (event.kind == ManagerEvent::Kind::Report && event.connection == number) {
          report = std::move(event.report);
          break;
        }
      }
      debug("socket: disconnected");
      if (report) delay = after_short_connection(timer->now() - established_at, delay_after(report->cause, delay));
      set_status(ConnectionStatus::Disconnected);
      current.store(nullptr);
      const Result<void> cause = report ? report->cause : Result<void>{};
      answer_pending(cause);
      if (report) tell_end(cause);
      co_await wind_down(connection, !report.has_value());
      {
        std::lock_guard lock(live_mutex);
        live.reset();
      }
      if (!report) {
        ended_by_stop = true;
        break;
      }
      if (!report->reconnect) {
        warn("socket: error unrecoverable, cannot reconnect");
        break;
      }
      info("socket: reconnecting!");
    }
    set_status(ConnectionStatus::Disconnected);
    current.store(nullptr);
    answer_pending(fail(SdkErrorKind::WebsocketConnectionClosed));
  }

  // ---- operations -----------------------------------------------------------------------------

  asio::awaitable<Result<void>> await_answer(std::shared_ptr<ResultChannel> channel) {
    auto outcome = co_await (channel->async_receive(use_tuple) || timer->sleep(options.answer_deadline));
    if (outcome.index() == 1) co_return fail(SdkErrorKind::WebsocketTimeout);
    auto [error, result] = std::move(std::get<0>(outcome));
    if (error) co_return fail(SdkErrorKind::HTTPRequestConnectionTimeout);
    co_return result;
  }

  // Queues an event with a responder and waits for its answer; `refused` when the queue
  // does not take it.
  asio::awaitable<Result<void>> submit(std::shared_ptr<Connection> connection, BuiltEvent event,
                                       std::string_view line, SdkErrorKind refused) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<ResultChannel>(executor, 1);
    debug(std::string(line) + encoding::hex_encode(event.id));
    if (!connection) co_return fail(refused);
    OutboundItem item{OutboundItem::Kind::Event, std::move(event.id), Responder(channel), std::move(event.bytes)};
    auto [error] = co_await connection->outbound.async_send(error_code{}, std::move(item), use_tuple);
    if (error) co_return fail(refused);
    co_return co_await await_answer(channel);
  }
};

Result<std::shared_ptr<Websocket>> Websocket::create(std::string_view endpoint_text,
                                                     std::vector<Subscription> subscriptions,
                                                     std::shared_ptr<token::Authenticator> authenticator,
                                                     std::shared_ptr<const WebsocketHandlers> handlers,
                                                     WebsocketOptions options) {
  auto parsed = endpoint::parse(endpoint_text, endpoint::Kind::Websocket, SdkErrorKind::HTTPRequestURLInvalid);
  if (!parsed) return fail(parsed.error());
  auto state = std::make_shared<State>(std::move(*parsed), std::move(options));
  state->authenticator = authenticator ? std::move(authenticator) : std::make_shared<token::Authenticator>();
  state->handlers = handlers ? std::move(handlers) : std::make_shared<const WebsocketHandlers>();
  for (auto& subscription : subscriptions) {
    Bytes key = subscription.to_address;
    state->subscriptions.insert_or_assign(std::move(key), std::move(subscription));
  }
  return std::shared_ptr<Websocket>(new Websocket(std::move(state)));
}

Websocket::Websocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

Websocket::~Websocket() {
  disconnect();
  state_->network.join();
  state_->events.join();
}

void Websocket::connect() {
  if (state_->started.exchange(true) || state_->stopping) return;
  auto* state = state_.get();
  asio::co_spawn(state->manager_strand, state->manage(), [state](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& exception) {
        log::write(log::Level::Error, kLogTarget, std::string("socket: connection manager failed: ") + exception.what());
      }
    }
    state->manager_done.set_value();
  });
}

void Websocket::disconnect() {
  State& state = *state_;
  const bool connected = state.status.load() == static_cast<std::uint16_t>(ConnectionStatus::Connected);
  const bool first = state.request_stop(false);
  if (!state.started) return;
  if (state.manager_finished.wait_for(state.options.close_deadline + state.options.stop_grace) !=
      std::future_status::ready) {
    if (!first) return;
    warn("socket: connection manager still busy, dropping the connection without waiting for it");
    state.abandon();
    // Its end is told now: the manager would tell it only once that thread is let go.
    if (connected) state.tell_end(Result<void>{});
    return;
  }
  // The manager has already reported a disconnect that raced this stop; one disconnect is
  // reported once.
  if (first && state.ended_by_stop) state.tell_end(Result<void>{});
}

void Websocket::stop_now() { state_->request_stop(true); }

bool Websocket::stopped() const {
  return !state_->started ||
         state_->manager_finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Websocket::await_stopped() const {
  if (state_->started) state_->manager_finished.wait();
}

bool Websocket::running_in_this_thread() const {
  return state_->network.get_executor().running_in_this_thread() ||
         state_->events.get_executor().running_in_this_thread();
}

asio::awaitable<Result<void>> Websocket::send(std::vector<token::Token> tokens, keypair::SigningKeyPair sender,
                                              Bytes recipient, Bytes payload, std::uint64_t sequence,
                                              std::optional<Bytes> reference, std::uint8_t type) {
  auto state = state_;
  auto event = build_message_event(tokens, sender, payload);
  if (!event) co_return fail(event.error());
  EventReceipt receipt{sender.public_key, std::move(recipient), std::move(reference), sequence, type};
  debug("socket: submitting send event " + encoding::hex_encode(event->id));
  auto connection = state->current.load();
  bool queued = false;
  if (connection) {
    OutboundItem item{OutboundItem::Kind::Event, std::move(event->id), std::move(receipt), std::move(event->bytes)};
    auto [error] = co_await connection->outbound.async_send(error_code{}, std::move(item), use_tuple);
    queued = !error;
  }
  // The caller's outbox keeps the message until the relay acknowledges it, and resends it
  // after the next connect.
  if (!queued) warn("socket: channel send failed with channel closed");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Websocket::subscribe(std::vector<Subscription> subscriptions) {
  auto state = state_;
  if (subscriptions.empty()) co_return Result<void>{};
  auto connection = state->current.load();
  if (!connection || !connection->outbound.is_open()) co_return fail(SdkErrorKind::WebsocketConnectionClosed);
  auto event = build_subscribe_events(subscriptions);
  if (!event) co_return fail(event.error());
  const Bytes id = event->id;
  connection->replays.begin(id, subscriptions);
  {
    std::lock_guard lock(state->subscriptions_mutex);
    for (auto& subscription : subscriptions) {
      Bytes key = subscription.to_address;
      state->subscriptions.insert_or_assign(std::move(key), std::move(subscription));
    }
  }
  auto answered = co_await state->submit(connection, std::move(*event), "socket: submitting subscribe event ",
                                         SdkErrorKind::WebsocketConnectionClosed);
  // Unanswered in time: what still comes for these inboxes is not taken for a replay.
  if (!answered) connection->replays.end(id);
  co_return answered;
}

asio::awaitable<Result<void>> Websocket::open(keypair::SigningKeyPair inbox) {
  auto state = state_;
  auto connection = state->current.load();
  auto event = build_open_event(inbox);
  if (!event) co_return fail(event.error());
  co_return co_await state->submit(connection, std::move(*event), "socket: submitting open event ",
                                   SdkErrorKind::HTTPRequestConnectionTimeout);
}

asio::awaitable<Result<void>> Websocket::close(keypair::SigningKeyPair inbox) {
  auto state = state_;
  auto connection = state->current.load();
  auto event = build_close_event(inbox);
  if (!event) co_return fail(event.error());
  co_return co_await state->submit(connection, std::move(*event), "socket: submitting close event ",
                                   SdkErrorKind::HTTPRequestConnectionTimeout);
}

asio::awaitable<Result<void>> Websocket::authenticate() {
  auto state = state_;
  auto connection = state->current.load();
  if (!connection || !connection->outbound.is_open()) co_return fail(SdkErrorKind::WebsocketConnectionClosed);
  auto event = build_authenticate_event(*state->authenticator);
  if (!event) co_return fail(event.error());
  co_return co_await state->submit(connection, std::move(*event), "socket: submitting authenticate event ",
                                   SdkErrorKind::WebsocketConnectionClosed);
}

ConnectionStatus Websocket::status() const { return static_cast<ConnectionStatus>(state_->status.load()); }

std::int64_t Websocket::last_event() const { return state_->last_event.load(); }

std::vector<Subscription> Websocket::subscriptions() const {
  std::lock_guard lock(state_->subscriptions_mutex);
  std::vector<Subscription> out;
  for (const auto& [address, subscription] : state_->subscriptions) out.push_back(subscription);
  return out;
}

}  // namespace vumo::core::transport::websocket
