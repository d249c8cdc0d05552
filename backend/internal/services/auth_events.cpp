/*
 * Hands login events from senders to one receiver through a single slot under one mutex. Send
 * fills the slot and Receive empties it. Both sides sleep on the same condition variable, so every
 * change wakes all waiters and each rechecks its own condition.
 */
#include "internal/services/auth_events.hpp"

#include <utility>

namespace zub::services {

const errors::Error& ErrTooManyLogins() {
  static const errors::Error error("too many logins in progress");
  return error;
}

bool AuthEventQueue::Send(dto::AuthResponse event, std::stop_token cancel) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, cancel, [&] { return closed_ || !slot_; });
  // The wait succeeds on a free slot even if cancel has already stopped, so the stop is tested
  // separately before anything is offered.
  if (closed_ || slot_ || cancel.stop_requested()) return false;
  slot_ = std::move(event);
  const std::uint64_t mine = ++offered_;
  changed_.notify_all();
  changed_.wait(lock, cancel, [&] { return closed_ || taken_ >= mine; });
  if (taken_ >= mine) return true;
  // Still in the slot: nobody else can offer while it is full.
  slot_.reset();
  changed_.notify_all();
  return false;
}

std::optional<dto::AuthResponse> AuthEventQueue::Receive(std::stop_token cancel) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, cancel, [&] { return closed_ || slot_.has_value(); });
  // An event already in the slot is still returned after cancel stops; a closed queue returns
  // nothing.
  if (!slot_ || closed_) return std::nullopt;
  dto::AuthResponse event = std::move(*slot_);
  slot_.reset();
  ++taken_;
  changed_.notify_all();
  return event;
}

void AuthEventQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  slot_.reset();
  changed_.notify_all();
}

}  // namespace zub::services
