/*
 * Runs an upgraded connection as a websocket: a chain of asynchronous reads hands frames to the
 * owner's callback, and a chain of writes drains a bounded queue of outgoing text. Send, Close and
 * Abort only change state under the mutex and post the rest to the connection's executor, where
 * the stream is used. Text sent before the handshake completes waits in the queue. Both chains and
 * a requested close finish in one teardown, which frees the connection's slot and reports the
 * reason.
 */
#include "internal/server/websocket_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/logging/logging.hpp"

namespace zub::server {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using logging::Attr;

namespace {

// Each pending operation captures a shared pointer to the session, which keeps the stream and
// buffers alive until its handler has run.
class WebSocketSession final : public WebSocketConnection, public std::enable_shared_from_this<WebSocketSession> {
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
    // The message being written has already left the queue and counts towards neither limit. With
    // a limit of 256, a message is refused while 256 others wait, and a refused message leaves the
    // queue unchanged.
    if (queue_.size() >= max_messages_ || queued_bytes_ + text.size() > max_bytes_) return false;
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    // The stream allows one write at a time, so writing_ is claimed under the lock before posting.
    // Before the handshake the text just waits, and on_accept starts the chain.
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
  void TakeOver(tcp::socket socket, BeastRequest request, ConnectionSlot slot) override {
    slot_ = std::move(slot);
    stream_.emplace(std::move(socket));
    request_ = std::move(request);
    // Enrolling lets the server's Stop abort this session; end withdraws it again.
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
      // Set at once, so Send refuses new text even before the posted teardown runs. The first
      // reason given is kept.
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
      // Claimed under the lock so that a concurrent Send cannot start a second chain; write_next
      // runs after the lock is released because it takes the mutex itself.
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
        // Copied so the callback runs without the mutex, which it would need again to call Send or
        // Close.
        on_frame = self->on_frame_;
      }
      const auto data = self->buffer_.cdata();
      if (on_frame) {
        try {
          // 1 marks text and 2 binary, as in the websocket opcodes. The view points into buffer_
          // and is valid only during the call, since the bytes are consumed right after it.
          on_frame(self->stream_->got_text() ? 1 : 2, std::string_view(static_cast<const char*>(data.data()), data.size()));
        } catch (const std::exception& error) {
          logging::Server().Error("websocket frame handler failed", {Attr("error", error.what())});
        }
      }
      self->buffer_.consume(self->buffer_.size());
      // The next read starts only after the callback returns, so frames are delivered one by one
      // and in order.
      self->read_next();
    });
  }

  void write_next() {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || ended_) {
        // Cleared under the same lock that found the queue empty, so a Send that follows sees it
        // and starts a new chain; no message is left stranded.
        writing_ = false;
        return;
      }
      // The asynchronous write refers to these bytes without copying them, so they stay in a
      // member until it completes.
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
      // Closing the socket makes a pending read and write fail, and each calls end again; only the
      // first call gets past this point.
      if (ended_) return;
      ended_ = closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      // Moved out so the owner is told after the lock is released and may call back into the
      // session.
      on_end = std::move(on_end_);
      on_frame_ = nullptr;
    }
    // Without a stream the session was never enrolled, so there is nothing to withdraw or close.
    if (stream_) {
      server_.withdraw(id_);
      beast::error_code ignored;
      beast::get_lowest_layer(*stream_).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*stream_).close(ignored);
    }
    // Given back only after the socket is closed, so the connection count never falls ahead of the
    // descriptors in use.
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
  // closed_ means no more text is accepted; ended_ means the teardown has begun. The first may be
  // set earlier, from another thread.
  bool closed_ = false;
  bool ended_ = false;
  std::string end_reason_;
};

}  // namespace

// The session must be owned by a shared pointer from the start, because its methods call
// shared_from_this.
std::shared_ptr<WebSocketConnection> NewWebSocketSession(Server::Impl& server, net::any_io_executor executor) {
  return std::make_shared<WebSocketSession>(server, std::move(executor));
}

bool IsWebSocketUpgrade(const BeastRequest& request) { return websocket::is_upgrade(request); }

}  // namespace zub::server
