#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "log/log.hpp"
#include "message/content.hpp"
#include "message/envelope.hpp"
#include "transport/rpc/rpc.hpp"
#include "transport/websocket/events.hpp"

namespace vumo::core::account {

using Bytes = std::vector<std::uint8_t>;

// An MLS commit received in a group inbox.
struct Commit {
  Bytes sender;
  Bytes recipient;
  Bytes commit;
  std::int64_t timestamp = 0;
  std::uint64_t sequence = 0;
};

// A peer's key package: received on an inbox (then `recipient` is that inbox) or carried out
// of band. Connection establish reads the sender and the package.
struct KeyPackage {
  Bytes sender;
  std::optional<Bytes> recipient;
  Bytes package;
  Bytes send;
  std::optional<Bytes> push;
  std::int64_t timestamp = 0;
  std::uint64_t sequence = 0;
};

// An MLS welcome with the subscription token of the group inbox it admits to.
struct Welcome {
  Bytes sender;
  Bytes recipient;
  Bytes welcome;
  Bytes subscription;
  std::int64_t timestamp = 0;
  std::uint64_t sequence = 0;
};

// A decoded message content from a conversation.
struct ReceivedMessage {
  std::optional<message::proto::Authorization> attestation;
  Bytes sender;
  Bytes recipient;
  message::Content content;
  Bytes content_hash;  // SHA3-256 of the encoded content
  std::int64_t timestamp = 0;
  std::uint64_t sequence = 0;
};

// What the application is told. Every member may be empty (nothing is called). They run on
// the account's and the relay client's threads, never on a thread that called the account;
// the relay's answers and the connection's changes on the relay client's event thread, which
// they must not hold up. The inbox hands its messages out (on_message, on_commit,
// on_key_package, on_welcome) one conversation, a (sender, recipient) pair, at a time each:
// where `deliver` runs them, or on the thread that found them ready when it is empty.
struct AccountCallbacks {
  std::function<void()> on_connect;
  // Success when the connection ended normally (the account shut down while connected).
  std::function<void(const Result<void>& cause)> on_disconnect;
  // The reference of a message the relay accepted.
  std::function<void(std::vector<std::uint8_t> reference)> on_acknowledgement;
  // The reference of a message the relay refused, and why.
  std::function<void(std::vector<std::uint8_t> reference, SdkError error)> on_error;
  std::function<void(ReceivedMessage message)> on_message;
  std::function<void(Commit commit)> on_commit;
  std::function<void(KeyPackage key_package)> on_key_package;
  std::function<void(Welcome welcome)> on_welcome;
  // Runs one conversation's delivery (its ready messages, one after another) on a thread the
  // application may hold up for as long as it likes. A delivery it drops leaves its messages
  // stored, to be handed out by a later one.
  std::function<void(std::function<void()> delivery)> deliver;
  // Calls `hand_out` (the handling of one message, which may call the application) unless the
  // application is going away, and answers whether it did; empty: always. A message not
  // handed out stays stored and is not retired.
  std::function<bool(const std::function<void()>& hand_out)> admit;
  // Called once when the process begins to exit, on the exiting thread, and must not block:
  // from then on no callback begins (`process_exit::callbacks_stopped`), and whatever waits to
  // begin one is woken to see it.
  std::function<void()> stop;
  // Attests requests that need the platform's integrity proof.
  std::shared_ptr<const transport::rpc::IntegrityProvider> on_integrity;
};

// Receives every log line of every account in the process (see Account::configure).
using LogCallback = std::function<void(log::Level level, std::string_view text)>;

}  // namespace vumo::core::account
