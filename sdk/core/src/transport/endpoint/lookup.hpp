#pragma once

// A name lookup that its owner can give up on at once. getaddrinfo cannot be interrupted, and
// a machine that lost its network may hold it for many seconds: each lookup runs on a thread
// of its own that ends with it, and a lookup given up on is left to end there, its answer
// reaching no one. The relay and the object store both look their hosts up here.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vumo::core::transport::endpoint {

// The name each lookup's thread carries: a thread list, a debugger or a test tells a lookup
// of ours from one that a library runs on a thread of its own.
inline constexpr char kLookupThreadName[] = "vumo-lookup";

class Lookup {
 public:
  struct Answer {
    std::string failure;  // empty on success
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  };
  // Called at most once, on the lookup's thread (or on the caller's, when no thread can be
  // had), while the lookup's lock is held: it must hand the answer on and return.
  using Deliver = std::function<void(Answer)>;

  // Looks up `host` for a TCP connection to `port`.
  static std::shared_ptr<Lookup> start(std::string host, std::uint16_t port, Deliver deliver);

  // Once this returns, `deliver` is never called; a delivery running now is waited for. What
  // `deliver` holds may then go, while the lookup itself ends whenever getaddrinfo returns.
  void abandon();

  explicit Lookup(Deliver deliver) : deliver_(std::move(deliver)) {}
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

 private:
  void hand_over(Answer answer);

  std::mutex mutex_;
  Deliver deliver_;
};

}  // namespace vumo::core::transport::endpoint
