#pragma once

// What decoding an inbound relay frame must keep for every input: no crash and no read
// outside the frame (the sanitizers watch), and an accepted message only with the properties
// the inbox relies on.

#include <optional>
#include <span>
#include <string>

#include "keypair/keypair.hpp"
#include "transport/websocket/events.hpp"

namespace vumo::core::transport::websocket::fuzz {

// A fixed "now" keeps every run of an input identical.
inline constexpr std::int64_t kNow = 1'750'000'000;

inline std::optional<std::string> broken_rule(std::span<const std::uint8_t> frame) {
  const auto decoded = decode_inbound_event(frame, kNow);
  if (!decoded) return std::nullopt;
  if (frame.size() < 4) return "a frame under 4 bytes was accepted";
  if (const auto* message = std::get_if<InboundMessageEvent>(&*decoded)) {
    const auto& accepted = message->message;
    if (accepted.sender.size() != keypair::kPublicKeySize || accepted.sender[0] != 0) {
      return "a message was accepted from a sender that is not a 33-byte signing address";
    }
    if (accepted.recipient.size() <= 32) return "a message was accepted for a recipient of 32 bytes or fewer";
    if (accepted.sequence == 0 || accepted.sequence >= (std::uint64_t{1} << 63)) {
      return "a message was accepted with sequence " + std::to_string(accepted.sequence);
    }
    if (accepted.timestamp > kNow + 5) return "a message was accepted from more than 5 s in the future";
  }
  return std::nullopt;
}

}  // namespace vumo::core::transport::websocket::fuzz
