/*
 * Collects the messages and welcomes of one account so that a test can wait for them in its own
 * thread. The closures from callbacks() append under the mutex and signal the condition variable;
 * next() and welcome() wait on it and remove what they return. The closures hold a pointer to the
 * inbox, so it must outlive the account that uses them.
 */
#pragma once

// What one account's callbacks received, taken by kind in arrival order, waiting with a timeout.
// The callbacks run on the account's callback threads.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "event/event.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::binding::testing {

using namespace std::chrono_literals;
using message::ContentType;

struct MessageInbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<event::Message> messages;
  std::vector<event::Welcome> welcomes;

  account::Callbacks callbacks() {
    account::Callbacks made;
    made.OnMessage = [this](account::Account&, event::Message item) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(item));
      changed.notify_all();
    };
    made.OnWelcome = [this](account::Account&, event::Welcome item) {
      std::lock_guard lock(mutex);
      welcomes.push_back(std::move(item));
      changed.notify_all();
    };
    return made;
  }

  // Takes the first received message of the kind, waiting for it.
  event::Message next(ContentType kind) {
    std::unique_lock lock(mutex);
    std::optional<event::Message> found;
    // The predicate runs with the lock held, and takes the message out in the same step that finds
    // it. Messages of other kinds stay queued: with kinds A, B, A waiting, next(B) leaves A, A for
    // later calls.
    const bool arrived = changed.wait_for(lock, vumo::test::scaled(20s), [&] {
      const auto at = std::find_if(messages.begin(), messages.end(),
                                   [&](const event::Message& m) { return event::ContentTypeOf(m) == kind; });
      if (at == messages.end()) return false;
      found.emplace(std::move(*at));
      messages.erase(at);
      return true;
    });
    if (!arrived) throw std::runtime_error("no message of kind " + std::to_string(static_cast<long long>(kind)));
    return std::move(*found);
  }

  event::Welcome welcome() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, vumo::test::scaled(20s), [&] { return !welcomes.empty(); })) throw std::runtime_error("no welcome");
    event::Welcome taken = std::move(welcomes.front());
    welcomes.erase(welcomes.begin());
    return taken;
  }
};

}  // namespace vumo::binding::testing
