/*
 * Turns a host into TCP endpoints, on a detached thread unless the host is already an address, and
 * passes one answer to a callback that the owner can withdraw. Thread and owner share the lookup
 * through a shared_ptr, so it lives until both let go. Its mutex settles delivery against
 * withdrawal: whichever takes it first empties the callback, and the other finds nothing to do.
 */
#include "transport/endpoint/lookup.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "halt/halt.hpp"

namespace vumo::core::transport::endpoint {
namespace {

// With the hints asio's resolver gives for a TCP host and service.
Lookup::Answer look_up(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  Lookup::Answer answer;
  if (code != 0) {
    answer.failure = std::string("resolve failed: ") + ::gai_strerror(code);
    return answer;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint endpoint;
    endpoint.resize(static_cast<std::size_t>(entry->ai_addrlen));
    // The copied address already carries the port, since getaddrinfo got it as the service: 443
    // goes in as "443".
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    answer.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  // Keeps an empty failure text meaning at least one endpoint.
  if (answer.endpoints.empty()) answer.failure = "resolve failed: no address";
  return answer;
}

}  // namespace

std::shared_ptr<Lookup> Lookup::start(std::string host, std::uint16_t port, Deliver deliver) {
  auto lookup = std::make_shared<Lookup>(std::move(deliver));
  // An address needs no lookup, and no thread.
  boost::system::error_code not_an_address;
  const auto address = boost::asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    // Delivers on the caller's thread before start returns, so the callback must not take a mutex
    // the caller holds.
    lookup->hand_over(Answer{{}, {boost::asio::ip::tcp::endpoint(address, port)}});
    return lookup;
  }
  try {
    // The thread holds the lookup's record only: nothing of the owner but what `deliver`
    // reaches, and that only until `abandon`.
    std::thread([lookup, host = std::move(host), port] {
      halt::mark_library_thread();
      ::pthread_setname_np(::pthread_self(), kLookupThreadName);
      lookup->hand_over(look_up(host, port));
    }).detach();
  } catch (const std::system_error& error) {
    lookup->hand_over(Answer{std::string("resolve failed: ") + error.what(), {}});
  }
  return lookup;
}

void Lookup::hand_over(Answer answer) {
  std::lock_guard lock(mutex_);
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  // A moved-from std::function has no specified state; this makes the emptiness test above hold
  // for later calls.
  deliver_ = nullptr;
  deliver(std::move(answer));
}

// The callback is destroyed after the lock is released, as it is declared outside the block.
// Calling this from within the callback would deadlock: the mutex is not recursive.
void Lookup::abandon() {
  Deliver dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::move(deliver_);
    deliver_ = nullptr;
  }
}

}  // namespace vumo::core::transport::endpoint
