#pragma once

// The websocket a request's connection becomes after an upgrade (RFC 6455 through Beast).

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

#include "internal/server/server_impl.hpp"

namespace zub::server {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

class WebSocketConnection : public WebSocket, public Closable {
 public:
  // On the connection's thread, after the upgrading handler returned: the connection's socket
  // and its place among the held connections pass to the websocket, which answers the handshake.
  virtual void TakeOver(tcp::socket socket, BeastRequest request, ConnectionSlot slot) = 0;
};

// A websocket on the lane of `executor`, started by TakeOver.
std::shared_ptr<WebSocketConnection> NewWebSocketSession(Server::Impl& server, net::any_io_executor executor);

bool IsWebSocketUpgrade(const BeastRequest& request);

}  // namespace zub::server
