#pragma once

// A TCP proxy on 127.0.0.1 between accounts and the relay, for the tests that put the link
// itself at fault: it can reset every connection, delay what it forwards, stop forwarding
// for a while (connections stay open, new ones are accepted and wait too), and leave links
// half open (the relay's side closed, the account's side kept open and silent). One thread
// per direction of each link: the tests open a handful of connections at most.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vumo::interface::testing {

class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TcpProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stalled_ = false;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& link : links()) link->wake();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    for (auto& link : held_open_) link->reset = true;
    held_open_.clear();
    ::close(listener_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }

  // Ends every current link with a TCP reset on both sides.
  void reset() {
    for (auto& link : links()) {
      link->reset = true;
      link->wake();
    }
  }
  // Waits until at least `chunks` chunks read while stalled are held back at once (none, for
  // 0); false when `patience` passes first.
  bool wait_holding(std::size_t chunks, std::chrono::steady_clock::duration patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return chunks == 0 ? holding_ == 0 : holding_ >= chunks; });
  }
  // Every chunk forwarded from now on waits this long first.
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // While stalled nothing is forwarded either way, on old links and on new ones.
  void set_stalled(bool stalled) {
    {
      std::lock_guard lock(mutex_);
      stalled_ = stalled;
    }
    changed_.notify_all();
  }
  // Every current link loses its relay side (closed as usual); the account's side stays open
  // and nothing more crosses it, as when a middlebox forgets the connection.
  void half_close() {
    for (auto& link : links()) {
      link->half_open = true;
      link->wake();
    }
  }

 private:
  struct Link {
    int account = -1;
    int relay = -1;
    std::atomic<bool> reset{false};
    std::atomic<bool> half_open{false};
    // Wakes both directions' reads; nothing is sent until the sockets close.
    void wake() {
      ::shutdown(account, SHUT_RD);
      ::shutdown(relay, SHUT_RD);
    }
    ~Link() {
      if (reset) {
        const linger abort{1, 0};
        ::setsockopt(account, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::setsockopt(relay, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      ::close(relay);
      // A half-open link's account side is left to the proxy's end: closing it would tell.
      if (!half_open || reset) ::close(account);
    }
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  std::vector<std::shared_ptr<Link>> links() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Link>> live;
    for (auto& weak : links_) {
      if (auto link = weak.lock()) live.push_back(std::move(link));
    }
    return live;
  }

  void accept_loop() {
    for (;;) {
      const int account = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (account < 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      const int relay = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(upstream_port_);
      if (relay < 0 || ::connect(relay, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (relay >= 0) ::close(relay);
        ::close(account);
        continue;
      }
      const int on = 1;
      ::setsockopt(account, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(relay, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto link = std::make_shared<Link>();
      link->account = account;
      link->relay = relay;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      links_.push_back(link);
      threads_.emplace_back([this, link] { forward(link, link->account, link->relay); });
      threads_.emplace_back([this, link] { forward(link, link->relay, link->account); });
    }
  }

  void forward(std::shared_ptr<Link> link, int from, int to) {
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(from, buffer, sizeof buffer);
      if (got <= 0 || link->reset || link->half_open) break;
      {
        std::unique_lock lock(mutex_);
        if (stalled_) {
          ++holding_;
          changed_.notify_all();
          changed_.wait(lock, [&] { return !stalled_; });
          --holding_;
          changed_.notify_all();
        }
      }
      if (const auto delay = delay_ms_.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (link->reset || link->half_open) break;
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t wrote = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += wrote;
      }
    }
    // One direction ending ends the other; the sockets close with the last of the two.
    if (link->half_open) {
      ::shutdown(link->relay, SHUT_RD);
    } else {
      ::shutdown(from, SHUT_RD);
      ::shutdown(to, SHUT_RD);
      // A reset sends nothing before the reset itself.
      if (!link->reset) ::shutdown(to, SHUT_WR);
    }
    if (link->half_open && !link->reset) {
      std::lock_guard lock(mutex_);
      held_open_.push_back(link);
    }
  }

  const std::uint16_t upstream_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<long> delay_ms_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool stopping_ = false;
  std::size_t holding_ = 0;  // chunks read and held back while stalled
  std::vector<std::weak_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  // Half-open links' account sides, open until the proxy ends.
  std::vector<std::shared_ptr<Link>> held_open_;
  std::thread acceptor_;

};

}  // namespace vumo::interface::testing
