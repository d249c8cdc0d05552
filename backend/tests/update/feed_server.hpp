/*
 * Runs a small HTTP server on plain sockets and threads. One acceptor thread polls the listening
 * socket together with a stop pipe and starts a thread for each connection, which reads the
 * request head, notes its target, copies the current reply and sends it. The test thread changes
 * the reply and reads the records through a mutex and an atomic counter. Destruction writes one
 * byte to the pipe, which ends every wait for input, and then joins the threads.
 */
#pragma once

// A stand-in download site on 127.0.0.1: answers every GET with one configurable reply, or
// holds the connection open without answering, and counts what it was asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../api/test_client.hpp"

namespace feed_server {

struct Reply {
  int status = 200;
  std::string body;
  bool stall = false;  // read the request, then never answer
};

class FeedServer {
 public:
  FeedServer() {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one at bind; getsockname then writes
    // it back into `address`.
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("feed server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FeedServer() {
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);  // never read, so every poll on stop_[0] wakes
    // The acceptor goes first because it alone adds to `connections_`; once it has ended, the loop
    // below walks a vector that no longer changes.
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetReply(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  int Requests() const { return requests_.load(); }
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void acceptLoop() {
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // The stop pipe is looked at before accept, so a connection pending at shutdown is left
      // alone.
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    // The head may arrive in pieces and ends at the first blank line. A request body is not read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return (void)::close(fd);
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)::close(fd);
      head.append(buffer, static_cast<std::size_t>(n));
    }
    Reply reply;
    {
      std::lock_guard lock(mu_);
      // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, so the target is the 2
      // characters "/a".
      const std::size_t start = head.find(' ') + 1;
      targets_.push_back(head.substr(start, head.find(' ', start) - start));
      // The copy lets the lock go before sending or stalling, and a later SetReply does not alter
      // this answer.
      reply = reply_;
    }
    // Counted before the stall, so a test can wait for the count to rise and know that the request
    // already has its reply.
    ++requests_;
    if (reply.stall) {
      pollfd wait{stop_[0], POLLIN, 0};
      ::poll(&wait, 1, -1);
      return (void)::close(fd);
    }
    const std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\nContent-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + reply.body;
    std::size_t sent = 0;
    while (sent < response.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
      // hung up into an error return, where SIGPIPE would end the test process.
      const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  int stop_[2] = {-1, -1};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it is joined
  mutable std::mutex mu_;                 // guards reply_ and targets_
  Reply reply_;
  std::vector<std::string> targets_;
  std::atomic<int> requests_{0};
};

// A base URL on which nothing listens: the port was bound once and released.
inline std::string UnreachableBaseURL() {
  return "http://127.0.0.1:" + std::to_string(test_client::released_port());
}

}  // namespace feed_server
