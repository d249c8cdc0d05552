#include "internal/server/event_stream_session.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/logging/logging.hpp"
#include "internal/server/wire.hpp"

namespace zub::server {

namespace {

class EventStreamSession final : public EventStreamConnection,
                                 public Closable,
                                 public Deadlined,
                                 public std::enable_shared_from_this<EventStreamSession> {
 public:
  EventStreamSession(Server::Impl& server, net::any_io_executor executor)
      : server_(server), executor_(std::move(executor)), max_bytes_(server.options.websocket_queue_bytes) {}

  void OnEnd(std::function<void()> on_end) override {
    std::lock_guard lock(mutex_);
    on_end_ = std::move(on_end);
  }

  void SetDeadline(std::chrono::milliseconds after, std::string last) override {
    std::lock_guard lock(mutex_);
    last_ = std::move(last);
    stream_deadline_ = ticks_after(after);
  }

  bool Send(std::string bytes) override {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    if (queued_bytes_ + bytes.size() > max_bytes_) {
      // The client reads nothing: it is not worth memory.
      closing_ = true;
      net::post(executor_, [self = shared_from_this()] { self->end("client too slow"); });
      return false;
    }
    queue(chunk(bytes));
    return true;
  }

  void End() override {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
    queue(std::string(kLastChunk));
  }

  void Abort() override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      closing_ = true;
    }
    net::post(executor_, [self = shared_from_this()] { self->end("server stopped"); });
  }

  // On the lane's thread: a write that takes too long is cut by shutting the socket down, which
  // ends the pending operations; the stream's own deadline sends its last event.
  void CheckDeadline(std::int64_t now) override {
    if (write_deadline_ <= now) {
      write_deadline_ = kNever;
      ::shutdown(descriptor_, SHUT_RDWR);
      return;
    }
    std::string last;
    {
      std::lock_guard lock(mutex_);
      if (stream_deadline_ > now || closing_) return;
      stream_deadline_ = kNever;
      last = std::move(last_);
    }
    if (!last.empty()) Send(std::move(last));
    End();
  }

  void TakeOver(tcp::socket socket, Lane& lane, std::string head, ConnectionSlot slot) override {
    slot_ = std::move(slot);
    socket_.emplace(std::move(socket));
    lane_ = &lane;
    descriptor_ = socket_->native_handle();
    id_ = server_.enroll(shared_from_this());
    lane.connections.emplace(this, shared_from_this());
    bool serving = false;
    {
      std::lock_guard lock(mutex_);
      if (!server_.stopping && !ended_) {
        pending_.push_front(std::move(head));
        queued_bytes_ += pending_.front().size();
        serving = taken_ = writing_ = true;
      }
    }
    if (!serving) return end("server stopped");
    watch();
    write_next();
  }

 private:
  // Under mutex_.
  void queue(std::string bytes) {
    queued_bytes_ += bytes.size();
    pending_.push_back(std::move(bytes));
    if (taken_ && !writing_) {
      writing_ = true;
      net::post(executor_, [self = shared_from_this()] { self->write_next(); });
    }
  }

  // On the lane's thread: everything queued goes out in one write.
  void write_next() {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      if (pending_.empty()) {
        writing_ = false;
        if (!closing_) return;
      }
      current_.clear();
      for (std::string& bytes : pending_) current_ += bytes;
      pending_.clear();
      queued_bytes_ = 0;
    }
    if (current_.empty()) return end("ended");  // the last chunk is out
    write_deadline_ = ticks_after(server_.options.write_timeout);
    net::async_write(*socket_, net::buffer(current_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->write_deadline_ = kNever;
      // A login's first event carries its QR code: not kept for each of thousands of streams.
      std::string().swap(self->current_);
      if (ec) return self->end(ec.message());
      self->write_next();
    });
  }

  // A read held open for as long as the stream runs, so that the client's leaving (end of its
  // input, or a reset) ends the stream at once, not at its next write. What the client sends
  // meanwhile (a request it pipelined behind this one) is read and discarded: the connection
  // ends with the stream, and only its end counts.
  void watch() {
    socket_->async_read_some(net::buffer(incoming_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec == net::error::eof) return self->end("client gone");
      if (ec) return self->end(ec.message());
      self->watch();
    });
  }

  // On the lane's thread: closes the connection and tells the owner, once.
  void end(const std::string& reason) {
    std::function<void()> on_end;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = closing_ = true;
      pending_.clear();
      queued_bytes_ = 0;
      on_end = std::move(on_end_);
    }
    if (socket_) {
      lane_->connections.erase(this);
      server_.withdraw(id_);
      boost::system::error_code ignored;
      socket_->shutdown(tcp::socket::shutdown_both, ignored);
      socket_->close(ignored);
    }
    slot_.Release();
    if (!on_end) return;
    try {
      on_end();
    } catch (const std::exception& error) {
      logging::Server().Error("event stream end handler failed", {logging::Attr("error", error.what()),
                                                                  logging::Attr("reason", reason)});
    }
  }

  Server::Impl& server_;
  net::any_io_executor executor_;
  const std::size_t max_bytes_;
  // Touched only on the connection's thread:
  std::optional<tcp::socket> socket_;
  Lane* lane_ = nullptr;
  int descriptor_ = -1;
  ConnectionSlot slot_;
  std::uint64_t id_ = 0;
  std::string current_;  // the bytes being written
  std::array<char, 512> incoming_{};  // what the client sends, discarded
  std::int64_t write_deadline_ = kNever;

  std::mutex mutex_;  // guards the fields below
  std::function<void()> on_end_;
  std::deque<std::string> pending_;
  std::size_t queued_bytes_ = 0;
  std::int64_t stream_deadline_ = kNever;
  std::string last_;
  bool taken_ = false;    // TakeOver ran: writes may start
  bool writing_ = false;  // a write is under way or posted
  bool closing_ = false;  // nothing more is queued
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<EventStreamConnection> NewEventStreamSession(Server::Impl& server, net::any_io_executor executor) {
  return std::make_shared<EventStreamSession>(server, std::move(executor));
}

}  // namespace zub::server
