#pragma once

// Clients of the devnet relay for the websocket tests and benchmark: each with its own key
// pairs, handlers that record what they are given, and a thread on which to run the
// client's operations.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keypair/keypair.hpp"
#include "log/log.hpp"
#include "token/authenticator.hpp"
#include "transport/websocket/websocket.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::core::transport::websocket::testing {

using keypair::SigningKeyPair;

// What the handlers were given, in order.
class Recorder {
 public:
  std::shared_ptr<WebsocketHandlers> handlers() {
    auto handlers = std::make_shared<WebsocketHandlers>();
    handlers->connect = [this] { update([&] { ++connects; }); };
    handlers->disconnect = [this](const Result<void>& cause) { update([&] { disconnects.push_back(cause); }); };
    handlers->acknowledgement = [this](EventReceipt receipt) {
      update([&] { receipts.push_back(std::move(receipt)); });
      if (on_receipt) on_receipt(receipts.back());
    };
    handlers->error = [this](EventError error) { update([&] { errors.push_back(std::move(error)); }); };
    handlers->message = [this](InboundMessage message) {
      update([&] { messages.push_back(std::move(message)); });
      if (on_message) on_message(messages.back());
    };
    return handlers;
  }

  // Waits (real time, bounded) until `condition` holds; it runs under the recorder's lock.
  bool wait(const std::function<bool()>& condition,
            std::chrono::seconds limit = vumo::test::scaled(std::chrono::seconds(15))) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex);
    return f();
  }

  std::mutex mutex;
  std::condition_variable changed;
  int connects = 0;
  std::vector<Result<void>> disconnects;
  std::vector<EventReceipt> receipts;
  std::vector<EventError> errors;
  std::vector<InboundMessage> messages;
  // Set before connecting; called on the event thread after recording.
  std::function<void(const InboundMessage&)> on_message;
  std::function<void(const EventReceipt&)> on_receipt;

 private:
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
};

class RelayClient {
 public:
  RelayClient(const std::string& url, std::shared_ptr<Timer> timer, std::string roots = {},
              std::chrono::seconds answer_deadline = std::chrono::seconds(7),
              const std::function<void(WebsocketOptions&)>& tune = {})
      : identity(SigningKeyPair::generate()), inbox(SigningKeyPair::generate()) {
    authenticator->set_keypair(identity);
    WebsocketOptions options;
    options.timer = std::move(timer);
    options.root_certificates_pem = std::move(roots);
    options.answer_deadline = answer_deadline;
    if (tune) tune(options);
    socket = *Websocket::create(url, {}, authenticator, recorder.handlers(), options);
  }
  ~RelayClient() { socket.reset(); }

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(caller, std::move(operation), boost::asio::use_future).get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(caller, std::move(operation), boost::asio::use_future);
  }

  Subscription own_inbox(std::int64_t offset = 0) const { return {std::nullopt, inbox.public_key, inbox, 0, offset}; }

  // Connects, authenticates, opens and subscribes the client's own inbox.
  bool join() {
    socket->connect();
    if (!recorder.wait([&] { return recorder.connects >= 1; })) return false;
    return run(socket->authenticate()).has_value() && run(socket->open(inbox)).has_value() &&
           run(socket->subscribe({own_inbox()})).has_value();
  }

  // The message is the sequence's low byte, then 0x42, then `padding` more bytes.
  Result<void> send_to(const RelayClient& other, std::uint64_t sequence, Bytes reference = {},
                       std::size_t padding = 0) {
    Bytes message = {static_cast<std::uint8_t>(sequence), 0x42};
    message.resize(message.size() + padding, 0x17);
    auto payload = encode_payload(inbox, other.inbox.public_key, sequence, message);
    return run(socket->send({}, inbox, other.inbox.public_key, *payload, sequence,
                            reference.empty() ? std::nullopt : std::optional<Bytes>(reference), 2));
  }

  SigningKeyPair identity;
  SigningKeyPair inbox;
  std::shared_ptr<token::Authenticator> authenticator = std::make_shared<token::Authenticator>();
  Recorder recorder;
  boost::asio::thread_pool caller{1};
  std::shared_ptr<Websocket> socket;
};

}  // namespace vumo::core::transport::websocket::testing
