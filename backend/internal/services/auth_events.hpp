#pragma once

// What the login endpoint needs of the login service: the first event of a login, and the
// rest delivered to the stream as the service produces them, with no thread waiting for them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "internal/domain/dto/auth.hpp"
#include "internal/services/errors.hpp"

namespace zub::services {

// A login stream's event queue: a hand-over with no buffer, each send waiting until the
// stream takes the event. Any number of senders, one receiver.
class AuthEventQueue {
 public:
  // Waits until the receiver takes the event; false when `cancel` stops or the queue closes
  // first (the event is then not delivered).
  bool Send(dto::AuthResponse event, std::stop_token cancel);
  // The next event; nothing when `cancel` stops first or the queue is closed.
  std::optional<dto::AuthResponse> Receive(std::stop_token cancel);
  // The receiver is gone: waiting and later sends fail at once.
  void Close();

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable_any changed_;
  std::optional<dto::AuthResponse> slot_;
  std::uint64_t offered_ = 0;  // sends that put an event into the slot
  std::uint64_t taken_ = 0;    // events the receiver took
  bool closed_ = false;
};

// Where one login's events go, in the order they happen. Called on the login service's own
// thread or a network callback thread: it must not block. False once the stream is gone.
using AuthEventSink = std::function<bool(const dto::AuthResponse&)>;

// "too many logins in progress": the pending logins are at their cap; nothing was created.
const errors::Error& ErrTooManyLogins();

// The login service as its endpoint drives it.
class AuthFlow {
 public:
  virtual ~AuthFlow() = default;

  struct AuthData {
    std::vector<std::uint8_t> requestId;  // the discovery request's 20-byte content id
    dto::AuthResponse event;              // "processing", with the QR code
  };
  // Registers a pending login with a new QR code; ErrTooManyLogins at the cap.
  virtual Result<AuthData> GenerateAuthData() = 0;
  // Delivers the login's further events to `sink`, up to the one that ends it ("completed",
  // "error" or "timeout"). Returns at once.
  virtual void WatchAuth(const std::vector<std::uint8_t>& requestId, AuthEventSink sink) = 0;
  // Removes a pending login at once: its stream ended. No event follows.
  virtual void AbandonAuth(const std::vector<std::uint8_t>& requestId) = 0;
  // How long a login waits for its scan and answer before it times out.
  virtual std::chrono::milliseconds LoginLimit() const = 0;
};

}  // namespace zub::services
