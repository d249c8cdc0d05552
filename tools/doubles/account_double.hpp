#pragma once

// What the scripted counterparts share: one real SDK account on the network with its inbox,
// whose incoming messages and welcomes are answered on a worker thread of the double's own
// (never on the account's callback threads, which the account's own calls may need), and
// waits with timeouts over what the double has recorded.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account.hpp"
#include "event/event.hpp"
#include "signing/public_key.hpp"

namespace vumo::doubles {

using binding::Bytes;
using binding::TimePoint;

// Failures of a double's steps, as "what: why".
template <class T>
using Expected = std::expected<T, std::string>;

// The network's three loopback endpoints.
struct Endpoints {
  std::string rpc;
  std::string object;
  std::string relay;
};

// The network's current time as the SDK keeps it.
TimePoint network_now();

// "what: why" from a binding failure.
std::string describe(const char* what, const binding::status::Error& error);

class AccountDouble {
 public:
  AccountDouble(const AccountDouble&) = delete;
  AccountDouble& operator=(const AccountDouble&) = delete;
  virtual ~AccountDouble();

  const binding::signing::PublicKey& InboxAddress() const { return *inbox_; }
  // The steps that failed while answering, in order ("what: why").
  std::vector<std::string> Failures() const;

 protected:
  AccountDouble() = default;

  // Opens the account on its store and its inbox, and starts the worker, which holds what
  // arrives until startAnswering().
  Expected<void> open(const Endpoints& devnet, const std::string& store_path, const Bytes& storage_key);
  // Called once the derived double is complete: the handlers may run from now on.
  void startAnswering();
  // Stops the worker, then closes the account: a derived double calls it first thing in its
  // destructor, so that no handler runs on a half-destroyed object.
  void close();

  // Run on the worker, one at a time, in arrival order.
  virtual void onMessage(binding::event::Message message) = 0;
  virtual void onWelcome(binding::event::Welcome welcome) = 0;

  binding::account::Account& account() { return *account_; }

  // Changes what the double recorded and wakes its waiters.
  template <class Change>
  void record(Change change) {
    std::lock_guard lock(state_mutex_);
    change();
    state_changed_.notify_all();
  }
  template <class Predicate>
  bool waitFor(Predicate predicate, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_mutex_);
    return state_changed_.wait_for(lock, timeout, predicate);
  }
  void fail(std::string what);

  // Guards what derived doubles record and failures_.
  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_changed_;

 private:
  void work();

  std::shared_ptr<binding::account::Account> account_;
  std::optional<binding::signing::PublicKey> inbox_;
  std::vector<std::string> failures_;  // guarded by state_mutex_

  // The events the worker has still to handle; guarded by queue_mutex_.
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  struct Arrival {
    std::optional<binding::event::Message> message;
    std::optional<binding::event::Welcome> welcome;
  };
  std::deque<Arrival> queue_;
  bool answering_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// Where an answer to `message` goes: the group it came through, or its sender when it came
// to the double's inbox directly.
binding::signing::PublicKey reply_address(const binding::event::Message& message,
                                          const binding::signing::PublicKey& inbox);

}  // namespace vumo::doubles
