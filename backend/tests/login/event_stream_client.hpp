#pragma once

// A browser's side of the login stream over a real connection: POST /v1/auth, then the
// server-sent events as they arrive (chunked), each "data: <json>\n\n".

#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_client.hpp"
#include "vumo/test/scaled.hpp"

namespace login_test {

class EventStream {
 public:
  explicit EventStream(std::uint16_t port) : fd_(test_client::connect_local(port)) {
    if (fd_ >= 0) test_client::send_all(fd_, "POST /v1/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  }
  ~EventStream() { Close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The status line and headers, once the first bytes have arrived.
  const std::string& Head() const { return head_; }
  // Every event text received so far ("data: ...\n\n" included), in order.
  const std::string& Body() const { return body_; }

  // The next event's JSON, or nothing when the stream ended, the console answered otherwise
  // than with a stream, or `timeout` passed without one.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = vumo::test::scaled(std::chrono::seconds(30))) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto event = take()) return event;
      if (ended_ || fd_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const std::string more = test_client::receive_some(fd_, left);
      if (more.empty()) {
        // Nothing within the time left, or the peer closed the connection.
        if (std::chrono::steady_clock::now() < deadline) ended_ = closed_ = true;
        continue;
      }
      raw_ += more;
      parse();
    }
  }

  // Open, with nothing arrived since the last event taken: neither an event nor the end.
  bool Idle() const {
    if (fd_ < 0 || ended_ || !pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // The last chunk arrived, or the server closed the connection.
  bool Ended() const { return ended_; }
  bool LastChunkSeen() const { return last_chunk_; }

 private:
  std::optional<nlohmann::json> take() {
    const std::size_t end = pending_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    std::string event = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    if (!event.starts_with("data: ")) return nlohmann::json{{"malformed", event}};
    return nlohmann::json::parse(event.substr(6), nullptr, false);
  }

  void parse() {
    if (head_.empty()) {
      const std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      // Any other answer (a refused login's 503) is whole, not a stream, and the connection
      // stays open: waiting on it for events would only run out the caller's limit.
      if (!head_.starts_with("HTTP/1.1 200 ")) {
        ended_ = true;
        return;
      }
    }
    while (!last_chunk_) {
      const std::size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      const std::string data = raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
      if (size == 0) {
        last_chunk_ = ended_ = true;
        return;
      }
      body_ += data;
      pending_ += data;
    }
  }

  int fd_ = -1;
  std::string raw_;
  std::string head_;
  std::string body_;
  std::string pending_;
  bool ended_ = false;
  bool closed_ = false;
  bool last_chunk_ = false;
};

// Opens login streams until `streams` holds `wanted`, `in_flight` at a time so that the server
// makes a batch's QR codes side by side, each read to its first event. Nothing when all got
// their "processing" event; otherwise what the first that did not got.
inline std::optional<std::string> OpenStreams(std::uint16_t port, std::vector<std::unique_ptr<EventStream>>& streams,
                                              std::size_t wanted, std::size_t in_flight,
                                              std::chrono::milliseconds timeout) {
  while (streams.size() < wanted) {
    const std::size_t first = streams.size();
    while (streams.size() < wanted && streams.size() - first < in_flight) {
      streams.push_back(std::make_unique<EventStream>(port));
    }
    for (std::size_t i = first; i < streams.size(); ++i) {
      const auto event = streams[i]->Next(timeout);
      if (!event || (*event)["status"] != "processing") {
        return std::to_string(i) + " streams open; " + streams[i]->Head() + (event ? event->dump() : "no event");
      }
    }
  }
  return std::nullopt;
}

}  // namespace login_test
