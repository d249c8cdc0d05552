/*
 * Serves objects over HTTP or HTTPS under the SHA3-256 of their uploaded bytes, and hands POST
 * requests on set paths to handlers given in the settings. Starting fills the store, binds the
 * port and spawns one accepting coroutine; each connection then gets its own session, which reads
 * requests in turn and answers them from the store. Two threads run the one io_context, so the
 * store has a mutex, the request counter is atomic, and route handlers must bear being called at
 * the same time. The owner can also read and replace objects directly, past the HTTP checks.
 */
#include "objects/object_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/credentials.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "encoding/hex.hpp"

namespace vumo::devnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// Makes an awaited operation give its error code as part of a tuple instead of throwing, so that
// sessions handle errors with plain tests.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxObjectSize = 64 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::string_view kPrefix = "/objects/";
constexpr std::size_t kObjectIdSize = 32;

// Only a view: the text must outlive it and stay unchanged meanwhile.
std::span<const std::uint8_t> view(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The keeper is called with the mutex held, so that changes reach it in the order the map takes
// them. It must therefore not call back into the store, which would deadlock.
class Store {
 public:
  // True when the object is kept.
  using Keeper = std::function<bool(const std::string&, const std::string&)>;

  // The objects given here are not passed to the keeper; only later changes are.
  void restore(std::map<std::string, std::string> objects, Keeper keeper) {
    std::lock_guard lock(mutex_);
    objects_ = std::move(objects);
    keeper_ = std::move(keeper);
  }
  // The object's id; none when its keeper could not keep it, and then it is not served either.
  std::optional<std::string> put(std::string body) {
    // Hashed before the lock is taken, so that a large body does not hold up other requests, and
    // before the body is moved from.
    const auto id = core::crypto::sha3_256(view(body));
    std::string hex = core::encoding::hex_encode(id);
    std::lock_guard lock(mutex_);
    // The same bytes give the same id. A second upload adds nothing, skips the keeper and returns
    // the id as if it were new, so uploading can be repeated.
    const auto [kept, added] = objects_.emplace(hex, std::move(body));
    if (added && keeper_ && !keeper_(hex, kept->second)) {
      // Undone under the same lock, so no reader ever sees an object whose keeping failed.
      objects_.erase(kept);
      return std::nullopt;
    }
    return hex;
  }
  void replace(const std::string& hex, std::string body) {
    std::lock_guard lock(mutex_);
    // Overwrites or adds without comparing the bytes with the id, unlike put. The reference is to
    // the stored text, as the argument has been moved from.
    auto& kept = objects_[hex] = std::move(body);
    if (keeper_) (void)keeper_(hex, kept);
  }
  std::optional<std::string> get(const std::string& hex) {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(hex);
    if (found == objects_.end()) return std::nullopt;
    // A copy, so the caller can send it after the lock is released even if the object is replaced
    // meanwhile.
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;  // guarded by mutex_; lowercase hex id -> bytes
  Keeper keeper_;                               // guarded by mutex_
};

Response reply(const Request& request, http::status status, std::string body = {},
               std::string_view type = "text/plain") {
  Response response(status, request.version());
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  // Sets Content-Length from the body, so it must come after the body is in place.
  response.prepare_payload();
  return response;
}

// The credentials as the SDK sends them, over `payload`; empty when they hold.
std::string check_credentials(const Request& request, std::span<const std::uint8_t> payload) {
  // The payload is the body for an upload and the 32 id bytes for a download. The token is bound
  // to its hash, so a token made for one object does not fit another.
  auto authorization = request.find(http::field::authorization);
  if (authorization == request.end()) return "Authorization header missing";
  auto token = core::encoding::base64url_decode(authorization->value());
  if (!token) return "Authorization header is not base64url";
  if (auto refused = check_authentication_token(*token, payload, now_unix_seconds()); !refused.empty()) return refused;
  // This header may be missing; when it is there, it must decode to at least one byte.
  if (auto identity = request.find("X-Vumo-Identity-Token"); identity != request.end()) {
    auto decoded = core::encoding::base64url_decode(identity->value());
    if (!decoded || decoded->empty()) return "X-Vumo-Identity-Token header is not base64url";
  }
  return {};
}

using Routes = decltype(ObjectServer::Settings::post_routes);

Response handle(const Request& request, Store& store, const Routes& routes, std::atomic<std::size_t>& requests) {
  // Relaxed order is enough, as the count guards no other data. Requests refused below count too;
  // a body over the limit never gets here.
  requests.fetch_add(1, std::memory_order_relaxed);
  const std::string_view target = request.target();
  // The whole target is compared, query included, so a route's path followed by "?x=1" does not
  // match. Routes come first, so one under the object prefix would win over it.
  if (auto route = routes.find(std::string(target)); route != routes.end()) {
    if (request.method() != http::verb::post) return reply(request, http::status::method_not_allowed);
    auto answer = route->second(request.body());
    return reply(request, static_cast<http::status>(answer.status), std::move(answer.body), "application/json");
  }
  if (!target.starts_with(kPrefix)) return reply(request, http::status::not_found, "not found");
  const std::string_view rest = target.substr(kPrefix.size());
  if (rest.empty()) {
    if (request.method() != http::verb::post) return reply(request, http::status::method_not_allowed);
    // A client without a key (the account-less backup restore) sends the header empty: its
    // upload is taken anonymously, as the network takes it. A token that is there must hold.
    auto authorization = request.find(http::field::authorization);
    // An empty header and a missing one differ: only the empty one counts as anonymous, while a
    // missing one goes through the check and gets 401.
    const bool anonymous = authorization != request.end() && authorization->value().empty();
    if (auto refused = anonymous ? std::string() : check_credentials(request, view(request.body()));
        !refused.empty()) {
      return reply(request, http::status::unauthorized, refused);
    }
    auto id = store.put(request.body());
    if (!id) return reply(request, http::status::internal_server_error, "the object could not be kept");
    return reply(request, http::status::ok, std::move(*id));
  }
  if (request.method() != http::verb::get) return reply(request, http::status::method_not_allowed);
  auto id = core::encoding::hex_decode(rest);
  // Comes before the token check, because the decoded id is the payload that the token must match.
  // A malformed id therefore gives 400, not 401.
  if (!id || id->size() != kObjectIdSize)
    return reply(request, http::status::bad_request, "object id must be 32 bytes in hex");
  if (auto refused = check_credentials(request, *id); !refused.empty()) {
    return reply(request, http::status::unauthorized, refused);
  }
  // Encoding the decoded bytes again gives the lowercase form the store uses as its key, however
  // the client spelled the id.
  auto object = store.get(core::encoding::hex_encode(*id));
  if (!object) return reply(request, http::status::not_found, "no such object");
  return reply(request, http::status::ok, std::move(*object), "application/octet-stream");
}

// Works on a plain or a TLS stream; get_lowest_layer reaches the TCP stream, which has the timer,
// in both. The coroutine owns the stream, but the store, routes and counter must outlive it.
template <typename Stream>
asio::awaitable<void> serve(Stream stream, Store& store, const Routes& routes, std::atomic<std::size_t>& requests) {
  // Kept across requests, because a read may take in the beginning of the next one. A new buffer
  // each time would lose those bytes.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser takes one message only, so each request needs a new one. Without the limit set
    // next, Beast's own, much smaller default for requests would apply.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxObjectSize);
    // One deadline covers waiting for the request and reading all of it, so an idle kept-alive
    // connection closes after 30 seconds. It is set again before the write, which gets its own 30.
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    // The rest of the body is still unread, so the start of a next request could not be found. The
    // client gets its answer and the connection is closed.
    if (read_error == http::error::body_limit) {
      Request head = parser.release();
      Response response = reply(head, http::status::payload_too_large, "object too large");
      response.keep_alive(false);
      co_await http::async_write(stream, response, kTuple);
      break;
    }
    if (read_error) break;
    Response response = handle(parser.get(), store, routes, requests);
    const bool keep_alive = response.keep_alive();
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

struct ObjectServer::Impl {
  // Declared before the io_context, so that the sessions it still holds when it is destroyed
  // find them alive; the acceptor after it, so that it goes first.
  std::optional<asio::ssl::context> tls;
  Store store;
  Routes routes;
  std::atomic<std::size_t> requests{0};
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      // Ends the loop when the acceptor is closed. Other errors, such as a client that left before
      // it was accepted, concern one connection only, and the loop goes on.
      if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (error) continue;
      beast::tcp_stream stream(std::move(socket));
      if (!tls) {
        asio::co_spawn(context, serve(std::move(stream), store, routes, requests), asio::detached);
        continue;
      }
      // The handshake runs in the session's own coroutine, so a slow client does not hold up
      // accepting others. The lambda itself is handed to co_spawn, not its result, so that the
      // captured stream lives as long as the coroutine.
      asio::co_spawn(
          context,
          [this, stream = std::move(stream)]() mutable -> asio::awaitable<void> {
            asio::ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls);
            beast::get_lowest_layer(secure).expires_after(kIdleTimeout);
            auto [handshake_error] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
            if (!handshake_error) co_await serve(std::move(secure), store, routes, requests);
          },
          asio::detached);
    }
  }
};

ObjectServer::ObjectServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping makes run return on both threads, and joining them comes before the members go, so no
// handler runs while they are destroyed. Open sessions are cut off, not finished.
ObjectServer::~ObjectServer() {
  impl_->context.stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::uint16_t ObjectServer::port() const { return impl_->port; }

std::size_t ObjectServer::requests() const { return impl_->requests.load(std::memory_order_relaxed); }

// Used within the process: no token is asked for and the request counter does not move.
std::optional<std::vector<std::uint8_t>> ObjectServer::object(std::span<const std::uint8_t> id) const {
  auto found = impl_->store.get(core::encoding::hex_encode(id));
  if (!found) return std::nullopt;
  return std::vector<std::uint8_t>(found->begin(), found->end());
}

void ObjectServer::replace(std::span<const std::uint8_t> id, std::span<const std::uint8_t> bytes) {
  impl_->store.replace(core::encoding::hex_encode(id), std::string(bytes.begin(), bytes.end()));
}

// The error is tested after each step, so the first failure is the one reported. A failed start
// has no threads yet and simply drops the half-built state.
std::expected<std::unique_ptr<ObjectServer>, std::string> ObjectServer::start(const Settings& settings) {
  auto impl = std::make_unique<Impl>();
  impl->routes = settings.post_routes;
  impl->store.restore(settings.objects, settings.on_object);
  beast::error_code error;
  if (settings.tls) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    // With these two off, TLS 1.2 is the lowest version a client can use.
    impl->tls->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain(asio::buffer(settings.tls->certificate_pem), error);
    if (!error) impl->tls->use_private_key(asio::buffer(settings.tls->private_key_pem), asio::ssl::context::pem, error);
    if (error) return std::unexpected("objects: TLS identity refused: " + error.message());
  }
  const auto address = asio::ip::make_address(settings.host, error);
  if (error) return std::unexpected("objects: bad listening address " + settings.host);
  const tcp::endpoint endpoint(address, settings.port);
  impl->acceptor.open(endpoint.protocol(), error);
  // Must be set before binding; it lets a restarted server take the same port while old
  // connections still linger in the system.
  if (!error) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    return std::unexpected("objects: cannot listen on " + settings.host + ":" + std::to_string(settings.port) + ": " +
                           error.message());
  // Asked from the acceptor because a port of 0 in the settings makes the system choose one.
  impl->port = impl->acceptor.local_endpoint().port();
  // Spawned before the threads start, since run returns at once when there is no work. The pending
  // accept then keeps both threads running.
  asio::co_spawn(impl->context, impl->accept(), asio::detached);
  // The threads take the address of the context, not the owning pointer, which is moved on the
  // next line; the object it points to stays where it is.
  for (int i = 0; i < 2; ++i) impl->threads.emplace_back([context = &impl->context] { context->run(); });
  return std::unique_ptr<ObjectServer>(new ObjectServer(std::move(impl)));
}

}  // namespace vumo::devnet
