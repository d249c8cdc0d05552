#pragma once

// Plain-socket HTTP and websocket clients for tests: they speak the wire format directly, so
// the tests see exactly the bytes the server sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "vumo/test/scaled.hpp"

namespace test_client {

// The caller owns the descriptor and has to close it. On failure the result is -1 and the socket
// is already closed.
inline int connect_local(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because TCP settles its window scaling from the buffer size during the
  // handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A 127.0.0.1 port that was free a moment ago: bound once and released.
inline std::uint16_t released_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind choose a free one; getsockname then reads back which.
  // Nothing reserves it after the close, so another process could take it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // One call may accept only part of the data, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the peer into a false result instead of a signal
    // that would end the test program.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Closed also covers a failed receive, and Silent a failed poll.
enum class Outcome { Answered, Closed, Silent };

// Reads one response head from `fd`: answered (with its status), closed by the server, or
// nothing within `timeout`. The body of a small answer arrives with the head and is dropped.
inline Outcome await_response(int fd, int* status = nullptr,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  std::string received;
  // One deadline covers the whole head, so an answer that trickles in cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Outcome::Silent;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return Outcome::Closed;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  // In "HTTP/1.1 200 OK" the status takes up the three characters from index 9.
  if (status != nullptr) *status = std::stoi(received.substr(9, 3));
  return Outcome::Answered;
}

// Reads what is available within `timeout`; empty on timeout or end of stream.
inline std::string receive_some(int fd,
                                std::chrono::milliseconds timeout = vumo::test::scaled(std::chrono::milliseconds(3000))) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// A status of 0 means that no complete head was received.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // The name must be given in lower case. An absent header and an empty one both read as an empty
  // string.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string lower(std::string text) {
  // Taking each character as unsigned char matters, since tolower is undefined for negative
  // values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Parses one response head from `raw`; returns the offset of the body, or npos when incomplete.
inline std::size_t parse_head(const std::string& raw, Response& response) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return end;
  response.status = std::stoi(raw.substr(9, 3));
  // Starts after the status line. The line break of the last header is also the first half of the
  // blank line, so after that header `line` becomes end + 2 and the loop stops.
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const std::size_t next = raw.find("\r\n", line);
    const std::string field = raw.substr(line, next - line);
    const std::size_t colon = field.find(':');
    std::string value = field.substr(colon + 1);
    // For an empty value the search returns npos, and erasing that many characters leaves the
    // string empty, as it should be.
    value.erase(0, value.find_first_not_of(' '));
    const std::string name = lower(field.substr(0, colon));
    auto [it, inserted] = response.headers.emplace(name, value);
    // A repeated header is joined with ", " in the order of arrival, so a test can see that it was
    // sent twice.
    if (!inserted) it->second += ", " + value;
    line = next + 2;
  }
  return end + 4;
}

inline std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t position = 0;
  while (position < body.size()) {
    const std::size_t line_end = body.find("\r\n", position);
    // Chunk sizes are hexadecimal: "400" stands for 1024 bytes. The size 0 marks the end of the
    // body.
    const std::size_t size = std::stoul(body.substr(position, line_end - position), nullptr, 16);
    if (size == 0) break;
    out += body.substr(line_end + 2, size);
    // Skips the size line, the data and the line break that follows the data.
    position = line_end + 2 + size + 2;
  }
  return out;
}

// One request on its own connection ("Connection: close"): the response exactly as received
// up to the end of the stream, or empty when nothing listens.
inline std::string exchange_text(std::uint16_t port, const std::string& raw_request) {
  const int fd = connect_local(port);
  if (fd < 0) return {};
  std::string raw;
  if (send_all(fd, raw_request)) {
    while (true) {
      // An empty read ends the loop both when the server closes and when it stays silent for the
      // timeout. A server that keeps the connection open therefore still gives its answer, only
      // later.
      const std::string chunk = receive_some(fd);
      if (chunk.empty()) break;
      raw += chunk;
    }
  }
  ::close(fd);
  return raw;
}

// The same, parsed; a chunked body is joined.
inline Response exchange_raw(std::uint16_t port, const std::string& raw_request) {
  Response response;
  const std::string raw = exchange_text(port, raw_request);
  const std::size_t body = parse_head(raw, response);
  if (body == std::string::npos) return response;
  response.body = raw.substr(body);
  if (lower(response.header("transfer-encoding")) == "chunked") response.body = dechunk(response.body);
  return response;
}

inline Response request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {}) {
  // "Connection: close" makes the end of the stream the end of the answer, which is how
  // exchange_text knows that it is done.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Added after the fixed headers and not merged with them: a Host given here would be sent as a
  // second one.
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return exchange_raw(port, raw);
}

// A websocket client that reads frames as raw bytes.
class WebSocketClient {
 public:
  WebSocketClient() = default;
  // The destructor closes the descriptor, so a copy would close the same one twice.
  WebSocketClient(const WebSocketClient&) = delete;
  ~WebSocketClient() { Close(); }

  // Performs the handshake; returns the response status (101 on success).
  int Connect(std::uint16_t port, const std::string& target, const std::string& origin = {}, int receive_buffer = 0) {
    fd_ = connect_local(port, receive_buffer);
    // The result 0 stands for no answer at all: no connection, a failed send, or no complete head
    // in time.
    if (fd_ < 0) return 0;
    std::string raw = "GET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) raw += "Origin: " + origin + "\r\n";
    raw += "\r\n";
    if (!send_all(fd_, raw)) return 0;
    Response response;
    std::size_t body = std::string::npos;
    while (body == std::string::npos) {
      const std::string chunk = receive_some(fd_);
      if (chunk.empty()) return 0;
      pending_ += chunk;
      body = parse_head(pending_, response);
    }
    // Frames can arrive in the same read as the handshake's answer. Only the head is removed, and
    // the rest waits for ReadFrame.
    pending_.erase(0, body);
    handshake_ = response;
    return response.status;
  }

  const Response& handshake() const { return handshake_; }

  // The next whole frame exactly as received (header and payload), or nothing on timeout.
  std::optional<std::string> ReadFrame(
      std::chrono::milliseconds timeout = vumo::test::scaled(std::chrono::milliseconds(3000))) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The buffer is tried before the socket, because one read can bring several frames and the
      // later ones would otherwise wait for data that may never come.
      if (const std::size_t size = complete_frame_size(); size > 0) {
        std::string frame = pending_.substr(0, size);
        pending_.erase(0, size);
        return frame;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const std::string chunk = receive_some(fd_, left);
      // A closed connection looks the same as a timeout to the caller.
      if (chunk.empty()) return std::nullopt;
      pending_ += chunk;
    }
  }

  // The payload of a frame read by ReadFrame.
  static std::string Payload(const std::string& frame) {
    const auto length_byte = static_cast<unsigned char>(frame[1]) & 0x7f;
    // The header is two bytes, plus two or eight when the length byte is 126 or 127. Frames from a
    // server carry no mask, so the payload starts right after the length.
    const std::size_t offset = length_byte < 126 ? 2 : length_byte == 126 ? 4 : 10;
    return frame.substr(offset);
  }

  // Sends one masked text frame, as browsers do.
  bool SendText(const std::string& text) {
    // The bit 0x80 set in the length byte below announces a mask, which the protocol requires of
    // clients. The longer form has two length bytes, so the text may be at most 65,535 bytes.
    std::string frame = "\x81";
    if (text.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(text.size() >> 8));
      frame.push_back(static_cast<char>(text.size() & 0xff));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    // Each byte is XORed with the mask byte at its position modulo 4; the receiver does the same
    // again to get the text back.
    for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return send_all(fd_, frame);
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second Close harmless, such as the one in the destructor
    // after a test has closed the client itself.
    fd_ = -1;
  }

 private:
  // Gives the full size of the first buffered frame, or 0 while it is incomplete; even an empty
  // frame has two bytes, so 0 is never a real size. With a length byte of 126 followed by 0x01
  // 0x00, the payload is 256 bytes and the frame 260.
  std::size_t complete_frame_size() const {
    if (pending_.size() < 2) return 0;
    const auto length_byte = static_cast<unsigned char>(pending_[1]) & 0x7f;
    std::size_t header = 2;
    std::uint64_t length = length_byte;
    if (length_byte == 126) {
      if (pending_.size() < 4) return 0;
      header = 4;
      length = (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
    } else if (length_byte == 127) {
      if (pending_.size() < 10) return 0;
      header = 10;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(pending_[i]);
    }
    return pending_.size() >= header + length ? header + length : 0;
  }

  int fd_ = -1;
  // Bytes received but not yet handed out. After a successful handshake it begins at a frame
  // boundary, because ReadFrame removes whole frames only.
  std::string pending_;
  Response handshake_;
};

}  // namespace test_client
