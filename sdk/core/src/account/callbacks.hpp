#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "log/log.hpp"
#include "transport/rpc/rpc.hpp"
#include "transport/websocket/events.hpp"

namespace vumo::core::account {

// What the application is told. Every member may be empty (nothing is called). They run on
// the account's and the relay client's threads, never on a thread that called the account.
struct AccountCallbacks {
  std::function<void()> on_connect;
  // Success when the connection ended normally (the account shut down while connected).
  std::function<void(const Result<void>& cause)> on_disconnect;
  // The reference of a message the relay accepted.
  std::function<void(std::vector<std::uint8_t> reference)> on_acknowledgement;
  // The reference of a message the relay refused, and why.
  std::function<void(std::vector<std::uint8_t> reference, SdkError error)> on_error;
  // Every relay message accepted for one of the account's inboxes, as received. Stands where
  // the account's inbox (ordering, decryption, decoding) will take the messages over.
  std::function<void(transport::websocket::InboundMessage message)> on_relay_message;
  // Attests requests that need the platform's integrity proof.
  std::shared_ptr<const transport::rpc::IntegrityProvider> on_integrity;
};

// Receives every log line of every account in the process (see Account::configure).
using LogCallback = std::function<void(log::Level level, std::string_view text)>;

}  // namespace vumo::core::account
