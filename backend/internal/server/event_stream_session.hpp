#pragma once

// A response that outlives its handler (server-sent events): the connection passes from the
// HTTP session to this one, which writes what the stream is sent and watches for the client
// leaving, all on the connection's I/O thread.

#include <memory>
#include <string>

#include "internal/server/server_impl.hpp"

namespace zub::server {

class EventStreamConnection : public EventStream {
 public:
  // On the connection's thread, after the handler returned: the connection's socket and its
  // place among the held connections pass to the stream, which writes `head` (status line and
  // headers) and then what it is sent.
  virtual void TakeOver(tcp::socket socket, Lane& lane, std::string head, ConnectionSlot slot) = 0;
};

// A stream on the lane of `executor`, started by TakeOver.
std::shared_ptr<EventStreamConnection> NewEventStreamSession(Server::Impl& server, net::any_io_executor executor);

}  // namespace zub::server
