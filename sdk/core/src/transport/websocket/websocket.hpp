#pragma once

// The account's connection to the message relay: a connection manager that connects,
// authenticates, resubscribes every inbox and reconnects after every disconnect with a delay
// chosen by its cause, and the operations that send events over the current connection.
// Beast and TLS stay in websocket.cpp.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "keypair/keypair.hpp"
#include "token/authenticator.hpp"
#include "token/token.hpp"
#include "transport/websocket/events.hpp"
#include "transport/websocket/timer.hpp"

namespace vumo::core::transport::websocket {

// The five handlers the account gives its client. The connect and disconnect handlers run
// on the client's network threads, the other three on its event thread, one call at a time.
struct WebsocketHandlers {
  std::function<void()> connect;
  std::function<void(const Result<void>& cause)> disconnect;
  std::function<void(EventReceipt)> acknowledgement;
  std::function<void(EventError)> error;
  std::function<void(InboundMessage)> message;
  // Optional: told of every message the receive side accepts, before it waits for the
  // message handler; runs on the network threads and must not block.
  std::function<void(const InboundMessage&)> received;
};

enum class ConnectionStatus : std::uint16_t { Disconnected = 0, Connecting = 1, Connected = 2 };

struct WebsocketOptions {
  // PEM certificates that a wss relay's certificate must chain to. Empty: the built-in root.
  std::string root_certificates_pem;
  // Time of every wait; the steady clock when absent.
  std::shared_ptr<Timer> timer;
  // How long subscribe, open, close and authenticate wait for the relay's answer.
  std::chrono::seconds answer_deadline{10};
  // Threads of the network runtime (connection, send, receive, ping); the event runtime
  // that calls the handlers has one.
  std::size_t network_threads = 2;
  // Longest time one attempt may take for TCP connect, TLS and the websocket upgrade
  // together; an attempt still unfinished then counts as a failed connect.
  Timer::Duration handshake_deadline = std::chrono::seconds(30);
  // Longest real time the closing handshake of a connection being ended may take; then its
  // socket is closed without the relay's answer. Short: the connection is being let go, and a
  // relay that no longer reads or answers must not hold a disconnect (and the account's
  // destroy) for long; a relay that answers does so well within it.
  std::chrono::milliseconds close_deadline = std::chrono::milliseconds(250);
  // How much longer than `close_deadline` (real time) `disconnect` waits for the connection
  // manager to end; past it a thread of the client is held (in a handler, or in the
  // application's log callback) and the connection is dropped without waiting for that thread.
  std::chrono::milliseconds stop_grace = std::chrono::milliseconds(250);
  // A connection that ends sooner than this after it was established makes the next attempt
  // wait at least 1 s, growing with jitter to 30 s while such connections continue; one that
  // lasts resets it. Zero: no such wait.
  Timer::Duration short_connection = std::chrono::seconds(10);
  // Bytes of inbound events held for the event task (waiting or being handled); while the
  // next event would pass it, the socket is not read. One event larger than the bound alone
  // still passes.
  std::size_t inbound_queue_bytes = std::size_t{64} << 20;
};

class Websocket {
 public:
  // Parses the endpoint (a plaintext ws:// endpoint only for a loopback host:
  // HTTPRequestURLInvalid otherwise). Nothing is connected yet.
  static Result<std::shared_ptr<Websocket>> create(std::string_view endpoint, std::vector<Subscription> subscriptions,
                                                   std::shared_ptr<token::Authenticator> authenticator,
                                                   std::shared_ptr<const WebsocketHandlers> handlers,
                                                   WebsocketOptions options = {});
  // Disconnects, then waits for the client's threads.
  ~Websocket();
  Websocket(const Websocket&) = delete;
  Websocket& operator=(const Websocket&) = delete;

  // Starts the connection manager; returns at once.
  void connect();
  // Ends the connection manager and the connection, blocking the calling thread (never one
  // of the client's own) for `close_deadline` and `stop_grace` at most: past that the
  // connection's queues close and the connection is dropped without waiting for the thread
  // that holds the manager up. Calls the disconnect handler with success once when the client was connected and no
  // disconnect was reported meanwhile.
  void disconnect();
  // Ends the connection manager and drops the connection without a closing handshake, and
  // returns at once; nothing is reported to the disconnect handler. `stopped` tells when the
  // manager has ended.
  void stop_now();
  bool stopped() const;
  // Waits until the manager has ended, after `disconnect` or `stop_now`, however long a thread
  // of the client is held.
  void await_stopped() const;
  // True on one of the client's threads.
  bool running_in_this_thread() const;

  // Signs and queues a message event; returns once it is queued. The relay's answer reaches
  // the acknowledgement or error handler with the receipt.
  boost::asio::awaitable<Result<void>> send(std::vector<token::Token> tokens, keypair::SigningKeyPair sender,
                                            Bytes recipient, Bytes payload, std::uint64_t sequence,
                                            std::optional<Bytes> reference, std::uint8_t type);
  // Records the subscriptions (resubscribed on every connect) and subscribes them now.
  boost::asio::awaitable<Result<void>> subscribe(std::vector<Subscription> subscriptions);
  boost::asio::awaitable<Result<void>> open(keypair::SigningKeyPair inbox);
  boost::asio::awaitable<Result<void>> close(keypair::SigningKeyPair inbox);
  boost::asio::awaitable<Result<void>> authenticate();

  ConnectionStatus status() const;
  // Network time (Unix seconds) of the last event frame received; 0 before the first.
  std::int64_t last_event() const;
  // A copy of the subscriptions with their current offsets and activity times.
  std::vector<Subscription> subscriptions() const;

  struct State;

 private:
  explicit Websocket(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vumo::core::transport::websocket
