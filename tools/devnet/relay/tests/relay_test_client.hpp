#pragma once

// A websocket client for the relay's tests, on Beast like the SDK's own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_test_events.hpp"

namespace relay_test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// One connection; each call runs the client's own context until its operation completes.
template <class Stream>
class Client {
 public:
  // Plain ws.
  explicit Client(std::uint16_t port) requires std::is_same_v<Stream, beast::tcp_stream>
      : websocket_(context_) {
    beast::get_lowest_layer(websocket_).connect({net::ip::make_address("127.0.0.1"), port});
    websocket_.handshake("127.0.0.1:" + std::to_string(port), "/");
    websocket_.binary(true);
  }
  // wss, verifying the relay's certificate against `tls`'s trust store.
  Client(std::uint16_t port, ssl::context& tls) requires(!std::is_same_v<Stream, beast::tcp_stream>)
      : websocket_(context_, tls) {
    beast::get_lowest_layer(websocket_).connect({net::ip::make_address("127.0.0.1"), port});
    websocket_.next_layer().set_verify_mode(ssl::verify_peer);
    websocket_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    websocket_.next_layer().handshake(ssl::stream_base::client);
    websocket_.handshake("127.0.0.1:" + std::to_string(port), "/");
    websocket_.binary(true);
  }

  void send(ByteView frame) { websocket_.write(net::buffer(frame.data(), frame.size())); }

  // The next event, or absent when the connection ended (see `ended_with`) or nothing came
  // within the time limit (which the tests treat as a failure, never as an expected answer).
  std::optional<Received> read(std::chrono::seconds limit = std::chrono::seconds(10)) {
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code result;
    websocket_.async_read(buffer, [&](beast::error_code error, std::size_t) {
      result = error;
      done = true;
    });
    context_.restart();
    context_.run_for(limit);
    if (!done) {
      beast::get_lowest_layer(websocket_).cancel();
      context_.restart();
      context_.run();
      ended_with_ = net::error::timed_out;
      return std::nullopt;
    }
    if (result) {
      ended_with_ = result;
      return std::nullopt;
    }
    const auto data = buffer.cdata();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    return parse(Bytes(begin, begin + data.size()));
  }

  beast::error_code ended_with() const { return ended_with_; }
  websocket::close_reason close_reason() const { return websocket_.reason(); }

 private:
  net::io_context context_;
  websocket::stream<Stream> websocket_;
  beast::error_code ended_with_;
};

using PlainClient = Client<beast::tcp_stream>;
using TlsClient = Client<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace relay_test
