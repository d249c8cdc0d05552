#pragma once

// What the login endpoint needs of the login service: the first event of a login and the
// poller that produces the rest, handed over through the stream's own event queue.

#include <condition_variable>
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

// The login service as its endpoint drives it.
class AuthFlow {
 public:
  virtual ~AuthFlow() = default;

  struct AuthData {
    std::vector<std::uint8_t> requestId;  // the discovery request's 20-byte content id
    dto::AuthResponse event;              // "processing", with the QR code
  };
  // Registers a pending login with a new QR code.
  virtual Result<AuthData> GenerateAuthData() = 0;
  // Runs until the login ends or `context` stops, sending the login's events to `events`.
  virtual void ProcessAuth(std::stop_token context, const std::vector<std::uint8_t>& requestId,
                           std::shared_ptr<AuthEventQueue> events) = 0;
  // Removes a pending login whose stream ended before its poller started.
  virtual void AbandonAuth(const std::vector<std::uint8_t>& requestId) = 0;
};

}  // namespace zub::services
